#include "windows/mirror/MirrorAddress.h"

#include <arpa/inet.h>

#include <array>

namespace ulmo {

std::string MirrorAddress::Text() const {
  std::string text = "http://";
  text += ipv6 ? "[" + host + "]" : host;
  text += ":" + std::to_string(port) + "/cast";
  return text;
}

std::optional<MirrorAddress> ParseMirrorAddress(std::string_view ip, std::int64_t port) {
  if (port < 1 || port > 65535) return std::nullopt;
  // The longest plain IPv6 text (with an embedded IPv4 part) is 45 characters.
  if (ip.empty() || ip.size() > 45) return std::nullopt;
  // inet_pton stops at a zero; whatever followed it would still be part of the host.
  if (ip.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(ip);
  MirrorAddress address{text, false, static_cast<std::uint16_t>(port)};
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    // fe80::/10 names a link only together with a zone, which is not accepted.
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return std::nullopt;
    address.ipv6 = true;
    return address;
  }
  return std::nullopt;
}

}  // namespace ulmo
