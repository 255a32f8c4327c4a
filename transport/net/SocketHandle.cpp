/*
 * Thin POSIX helpers for the socket code. SocketHandle closes its descriptor when destroyed and
 * shuts it down at most once. WakeEvent is a nonblocking eventfd counter. WaitReadable polls a
 * socket and a wake event together.
 */
#include "transport/net/SocketHandle.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ulmo {

SocketHandle::~SocketHandle() {
  if (m_fd >= 0) ::close(m_fd);
}

void SocketHandle::Shutdown() {
  // exchange lets only the first caller reach shutdown.
  if (m_fd < 0 || m_shutDown.exchange(true)) return;
  ::shutdown(m_fd, SHUT_RDWR);
}

WakeEvent::WakeEvent() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
  if (m_fd >= 0) ::close(m_fd);
}

void WakeEvent::Signal() {
  if (m_fd < 0) return;
  std::uint64_t one = 1;
  // A full counter (never reached here) would only mean it is signalled already.
  [[maybe_unused]] auto n = ::write(m_fd, &one, sizeof one);
}

void WakeEvent::Clear() {
  if (m_fd < 0) return;
  std::uint64_t value;
  // Reading resets the eventfd counter to zero; when it is unsignalled, the nonblocking read
  // returns at once.
  [[maybe_unused]] auto n = ::read(m_fd, &value, sizeof value);
}

WaitResult WaitReadable(int fd, const WakeEvent* wake, int timeoutMs) {
  // A null wake gives the descriptor -1, which poll skips.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake ? wake->Fd() : -1, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WaitResult::Failed;
    if (n == 0) return WaitResult::TimedOut;
    // The wake event is checked before the socket, so a signal wins even when data is also ready.
    if (fds[1].revents != 0) return WaitResult::Woken;
    if (fds[0].revents & POLLNVAL) return WaitResult::Failed;
    return WaitResult::Readable;
  }
}

std::uint16_t LocalPort(int socket) {
  if (socket < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace ulmo
