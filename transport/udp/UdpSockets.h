#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ulmo {

// The discovery responder's socket functions (IPv4). -1 means "no socket"; ports are in host order.

// A datagram socket with SO_BROADCAST, bound to the address (empty: any) and port; -1 on failure.
int CreateUdpBroadcastSocket(std::uint16_t port, const std::string& bindAddress);
// One receive of at most size bytes without blocking; with a result above 0 the sender's dotted
// address and port are filled in.
ssize_t RecvFromWithAddress(int socket, void* buffer, std::size_t size, std::string* address, std::uint16_t* port);
// One datagram to the dotted address and port; -1 when the address does not parse.
ssize_t SendToAddress(int socket, const void* bytes, std::size_t length, const std::string& address,
                      std::uint16_t port);

}  // namespace ulmo
