/*
 * Thin IPv4 wrappers for the discovery socket: one creates it with broadcast enabled, one receives
 * without blocking and reports the sender's dotted address and port, and one sends to such an
 * address.
 */
#include "transport/udp/UdpSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ulmo {

int CreateUdpBroadcastSocket(std::uint16_t port, const std::string& bindAddress) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (bindAddress.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1) {
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Either failure closes the descriptor before returning -1.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ssize_t RecvFromWithAddress(int socket, void* buffer, std::size_t size, std::string* address, std::uint16_t* port) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the receive from blocking even on a blocking socket, so callers wait for
    // readability first; interrupted calls are repeated.
    n = ::recvfrom(socket, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
  } while (n < 0 && errno == EINTR);
  // The address and port are written only when data arrived, so on failure they keep their earlier
  // values.
  if (n > 0) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    if (address) *address = text;
    if (port) *port = ntohs(from.sin_port);
  }
  return n;
}

ssize_t SendToAddress(int socket, const void* bytes, std::size_t length, const std::string& address,
                      std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The reply goes to the sender's own address and port, so an unparsable address fails with -1
  // before sending.
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return -1;
  return ::sendto(socket, bytes, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace ulmo
