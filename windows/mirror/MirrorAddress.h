#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulmo {

// The cast page's address as the headset announced it, once checked: a plain IPv4 or IPv6 literal
// and a port that can be connected to. The address comes from the network, so nothing else is
// ever turned into something the web view loads.
struct MirrorAddress {
  std::string host;  // the literal as the headset sent it, without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;

  // "http://" host ":" port "/cast", with an IPv6 host in brackets.
  std::string Text() const;
};

// None unless `ip` is a literal address in its plain form (dotted quad of four decimal parts, or
// the colon form without a zone) and `port` lies in 1–65535. Shorthand forms that other parsers
// take ("127.1", "0x7f.0.0.1"), host names, zones and IPv6 link-local addresses (unreachable
// without a zone) are refused.
std::optional<MirrorAddress> ParseMirrorAddress(std::string_view ip, std::int64_t port);

}  // namespace ulmo
