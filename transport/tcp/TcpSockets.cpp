/*
 * Thin wrappers over POSIX sockets for the TCP transport: binding a non-blocking IPv4 listener,
 * accepting with an optional wait, receiving with a time-out, writing with a bound on stalls, and
 * setting keep-alive. Accepted sockets block and send small packets without delay.
 * WriteSocketGather moves a window over the caller's buffers and waits in poll whenever the socket
 * is full. Failures return -1 or false and leave errno for the caller.
 */
#include "transport/tcp/TcpSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdint>

namespace ulmo {

namespace {

bool MakeAddress(const std::string& bindAddress, std::uint16_t port, sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  // An empty address binds every interface; otherwise it must be a dotted IPv4 address, because
  // inet_pton with AF_INET rejects host names and IPv6, and the listener then cannot be created.
  if (bindAddress.empty()) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return ::inet_pton(AF_INET, bindAddress.c_str(), &out->sin_addr) == 1;
}

}  // namespace

int CreateTcpListenSocket(std::uint16_t port, const std::string& bindAddress) {
  sockaddr_in address;
  if (!MakeAddress(bindAddress, port, &address)) return -1;
  // Non-blocking, so that a client gone between the wake-up and the accept cannot leave the
  // listener blocked in accept where a stop request no longer reaches it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, kTcpListenBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void CloseTcpSocket(int socket) {
  if (socket >= 0) ::close(socket);
}

int AcceptWithTimeout(int listenSocket, int timeoutSeconds, std::string* peerAddress, std::uint16_t* peerPort,
                      const WakeEvent* wake) {
  if (listenSocket < 0) return -1;
  for (;;) {
    // A time-out of 0 or less waits without limit; a time-out, a wake-up or a failed wait each
    // return -1.
    if (WaitReadable(listenSocket, wake, timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1) != WaitResult::Readable) {
      return -1;
    }
    int fd = AcceptReady(listenSocket, peerAddress, peerPort);
    // Nothing to take after all (the client left again): wait for the next one.
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return fd;
  }
}

int AcceptReady(int listenSocket, std::string* peerAddress, std::uint16_t* peerPort) {
  if (listenSocket < 0) return -1;
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  // No SOCK_NONBLOCK is passed, so the accepted socket blocks even though the listener does not;
  // on Linux accept4 does not inherit that flag.
  int fd = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int one = 1;
  // TCP_NODELAY sends small packets at once; a socket where it cannot be set is closed and counts
  // as a failed accept.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    ::close(fd);
    return -1;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  if (peerAddress) *peerAddress = text;
  if (peerPort) *peerPort = ntohs(peer.sin_port);
  return fd;
}

ssize_t RecvWithTimeout(int socket, void* buffer, std::size_t size, int timeoutSeconds) {
  if (timeoutSeconds > 0) {
    // A time-out of 0 or less skips the wait and blocks in recv; otherwise a time-out returns 0,
    // as an orderly close does.
    switch (WaitReadable(socket, nullptr, timeoutSeconds * 1000)) {
      case WaitResult::Readable: break;
      case WaitResult::TimedOut: return 0;
      default: return -1;
    }
  }
  for (;;) {
    ssize_t n = ::recv(socket, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t WriteSocket(int socket, const void* bytes, std::size_t length, std::chrono::milliseconds stallTimeout) {
  iovec one{const_cast<void*>(bytes), length};
  return WriteSocketGather(socket, &one, 1, stallTimeout);
}

ssize_t WriteSocketGather(int socket, const iovec* buffers, std::size_t count, std::chrono::milliseconds stallTimeout) {
  if (socket < 0) return -1;
  // A negative stallTimeout makes the write unbounded: send may block, and poll waits without
  // limit. When bounded, each stall gets the whole time-out again. MSG_NOSIGNAL turns a write to a
  // closed peer into an EPIPE failure instead of a SIGPIPE.
  bool bounded = stallTimeout.count() >= 0;
  // A bounded write never blocks inside send: it waits in poll, where the time-out is ours.
  int flags = MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += buffers[i].iov_len;
  // The part of the first unfinished buffer already written is tracked apart, so the caller's
  // buffers are never changed.
  std::size_t next = 0, offset = 0, written = 0;
  iovec window[IOV_MAX];
  while (written < total) {
    while (next < count && offset == buffers[next].iov_len) {
      ++next;
      offset = 0;
    }
    std::size_t n = 0;
    for (std::size_t i = next; i < count && n < IOV_MAX; ++i) {
      const std::size_t skip = i == next ? offset : 0;
      if (buffers[i].iov_len == skip) continue;
      window[n++] = iovec{static_cast<std::uint8_t*>(buffers[i].iov_base) + skip, buffers[i].iov_len - skip};
    }
    msghdr message{};
    message.msg_iov = window;
    message.msg_iovlen = n;
    ssize_t sent = ::sendmsg(socket, &message, flags);
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
      auto left = static_cast<std::size_t>(sent);
      // Example: with buffers of 10 and 20 bytes and sendmsg taking 15, the first 10 are used up,
      // next becomes 1 and offset 5, so the next window starts 5 bytes into the second buffer with
      // 15 bytes left.
      while (left > 0) {
        const std::size_t room = buffers[next].iov_len - offset;
        if (left < room) {
          offset += left;
          break;
        }
        left -= room;
        ++next;
        offset = 0;
      }
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{socket, POLLOUT, 0};
      int ready = ::poll(&out, 1, bounded ? static_cast<int>(stallTimeout.count()) : -1);
      if (ready < 0 && errno != EINTR) return -1;
      if (ready == 0) {
        // "Would block" rather than ETIMEDOUT, which the system gives for a peer that vanished.
        errno = EAGAIN;
        return -1;
      }
      continue;
    }
    // Anything else ends the write with -1, so a partly sent gather is reported as a failure,
    // never as a short count.
    return -1;
  }
  // Only a complete write gets here; empty buffers return 0 without calling sendmsg.
  return static_cast<ssize_t>(written);
}

bool SetKeepAlive(int socket, const KeepAliveSettings& settings) {
  int on = 1;
  int idle = static_cast<int>(settings.idle.count());
  int interval = static_cast<int>(settings.interval.count());
  int count = settings.count;
  unsigned int userTimeout = static_cast<unsigned int>(settings.userTimeout.count());
  // The options are set in order, and && stops at the first one that fails. With the defaults, a
  // silent peer is dropped about 10 s + 3 × 5 s = 25 s after the last traffic, which matches the
  // 25000 ms TCP_USER_TIMEOUT.
  return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0 &&
         ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) == 0;
}

}  // namespace ulmo
