#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/TransferCenter.h"

namespace ulmo {

// Where a process-wide channel listens.
struct ChannelEndpoint {
  std::uint16_t udpPort = 0;
  std::uint16_t tcpPort = 0;
  // Empty: every interface.
  std::string bindAddress;
};

// The channel's own ports, unless the environment names others: ULMO_BIND_ADDRESS (a numeric IPv4
// address) and ULMO_HUB_TCP_PORT, ULMO_HUB_UDP_PORT, ULMO_DESK_TCP_PORT, ULMO_DESK_UDP_PORT. Tests
// and a second instance on one machine run the application on free loopback ports this way. A
// value that is no port (or no address) is ignored.
ChannelEndpoint ChannelEndpointFor(const ChannelParameters& channel);

// A process-wide channel on the endpoint above (not started). The hub channel's USB lookup answers
// with the name its owner gives; none: the default name.
std::unique_ptr<TransferCenter> MakeChannelAtEndpoint(const ChannelParameters& channel,
                                                      ServerNameProvider usbServerName = {});

}  // namespace ulmo
