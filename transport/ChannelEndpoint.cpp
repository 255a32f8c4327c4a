/*
 * Works out a channel's listening ports and bind address from its fixed parameters, with
 * environment variables taking priority, and builds an unstarted TransferCenter on that endpoint.
 */
#include "transport/ChannelEndpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace ulmo {

namespace {

// Leaves port untouched unless the whole value is decimal digits within 0..65535; "8080x", "-1",
// "70000" and an empty value all keep the default.
void ReadPort(const std::string& name, std::uint16_t& port) {
  const char* value = std::getenv(name.c_str());
  if (!value || !*value) return;
  std::string_view text(value);
  unsigned parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size() || parsed > 65535) return;
  port = static_cast<std::uint16_t>(parsed);
}

}  // namespace

ChannelEndpoint ChannelEndpointFor(const ChannelParameters& channel) {
  ChannelEndpoint endpoint{channel.udpPort, channel.tcpPort, {}};
  std::string prefix = channel.submodule == Submodules::UlmoHub ? "ULMO_HUB_" : "ULMO_DESK_";
  ReadPort(prefix + "TCP_PORT", endpoint.tcpPort);
  ReadPort(prefix + "UDP_PORT", endpoint.udpPort);
  if (const char* address = std::getenv("ULMO_BIND_ADDRESS"); address && *address) {
    in_addr parsed{};
    // Only a numeric IPv4 address is taken; anything else keeps the empty default, which binds
    // every interface.
    if (inet_pton(AF_INET, address, &parsed) == 1) endpoint.bindAddress = address;
  }
  return endpoint;
}

std::unique_ptr<TransferCenter> MakeChannelAtEndpoint(const ChannelParameters& channel,
                                                      ServerNameProvider usbServerName) {
  ChannelEndpoint endpoint = ChannelEndpointFor(channel);
  TransferCenter::Options options;
  options.bindAddress = endpoint.bindAddress;
  options.usbServerName = std::move(usbServerName);
  return std::make_unique<TransferCenter>(channel.usbInterface, endpoint.udpPort, endpoint.tcpPort, channel.submodule,
                                          channel.name, std::move(options));
}

}  // namespace ulmo
