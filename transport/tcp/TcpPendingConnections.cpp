/*
 * Keeps the connections that came while the channel is held and reads only their first packet from
 * each, never more. The listener calls Wait to learn which unproven sockets have bytes, then Read
 * on each, Expire for the deadlines and TakeNewestProven once a headset has shown itself. Dropped
 * connections come back with their sockets still open, for the caller to close and log. A proven
 * connection is neither polled nor read again, so its bytes hold exactly the first packet that the
 * served link starts with.
 */
#include "transport/tcp/TcpPendingConnections.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "transport/TransferHeader.h"
#include "transport/tcp/TcpSockets.h"

namespace ulmo {

TcpPendingConnections::~TcpPendingConnections() { Clear(); }

void TcpPendingConnections::Clear() {
  for (auto& connection : m_connections) CloseTcpSocket(connection.fd);
  m_connections.clear();
}

std::optional<TcpPendingConnections::Dropped> TcpPendingConnections::Add(Connection connection) {
  std::optional<Dropped> dropped;
  // Example: with 8 waiting, a ninth pushes out the one accepted first, and the size stays 8.
  if (m_connections.size() >= kMaxPending) {
    dropped = Dropped{std::move(m_connections.front()), "more connections wait than are kept"};
    m_connections.erase(m_connections.begin());
  }
  m_connections.push_back(std::move(connection));
  return dropped;
}

std::vector<TcpPendingConnections::Dropped> TcpPendingConnections::Expire(std::chrono::steady_clock::time_point now) {
  std::vector<Dropped> dropped;
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    // Proven connections stay however old they are; an unproven one accepted at t goes at t + 2000
    // ms or later.
    if (!it->proven && now - it->acceptedAt >= kFirstPacketDeadline) {
      dropped.push_back({std::move(*it), "it sent no login or pairing request within " +
                                             std::to_string(kFirstPacketDeadline.count()) + " ms"});
      it = m_connections.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

std::optional<TcpPendingConnections::Dropped> TcpPendingConnections::Read(int fd, const FirstPacketCheck& check) {
  auto it = std::find_if(m_connections.begin(), m_connections.end(), [fd](const Connection& c) { return c.fd == fd; });
  if (it == m_connections.end() || it->proven) return std::nullopt;
  // drop erases the connection and so ends the use of it, which is why it is only ever called in a
  // return.
  auto drop = [&](std::string reason) {
    Dropped dropped{std::move(*it), std::move(reason)};
    m_connections.erase(it);
    return dropped;
  };
  std::vector<std::uint8_t>& bytes = it->bytes;
  // Reads on while the socket has bytes, so a packet that arrived whole is judged at once. Only the
  // first packet is read here: whatever follows stays in the socket for the served link.
  for (;;) {
    std::size_t want = kTransferHeaderSize;
    // A header kept from an earlier read has passed the checks below.
    if (bytes.size() >= kTransferHeaderSize) {
      want += static_cast<std::size_t>(DecodeTransferHeader(bytes.data()).nDataLen);
    }
    const std::size_t have = bytes.size();
    if (have < want) {
      bytes.resize(want);
      // Only the missing bytes are asked for, and without blocking, so nothing past the first
      // packet leaves the socket.
      ssize_t n = ::recv(fd, bytes.data() + have, want - have, MSG_DONTWAIT);
      int error = errno;
      // The buffer is shrunk back to what actually arrived, so after a would-block or a failure it
      // holds only bytes that were received.
      bytes.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0) return drop("it closed");
      if (n < 0) {
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return std::nullopt;
        return drop("its receive failed, error " + std::to_string(error));
      }
      if (bytes.size() < kTransferHeaderSize) continue;
    }
    TRANSFER_HEADER_Cpps header = DecodeTransferHeader(bytes.data());
    if (!HasValidCheckBytes(header)) return drop("it sent something that is not a packet");
    if (header.nDataLen < 0 || header.nDataLen > kMaxFirstPayload) {
      return drop("its first packet announces " + std::to_string(header.nDataLen) + " bytes");
    }
    // Example: a header that announces 100 bytes, with 40 of them arrived, loops to ask for the
    // other 60; if they are not there yet, recv reports would-block and the 40 are kept for the
    // next Read.
    if (bytes.size() < kTransferHeaderSize + static_cast<std::size_t>(header.nDataLen)) continue;
    // With no check, any whole packet within the length limit proves the connection.
    if (check && !check(header.nDataType, bytes.data() + kTransferHeaderSize, header.nDataLen)) {
      return drop("its first packet (type " + std::to_string(header.nDataType) +
                  ") is not a login or pairing request");
    }
    break;
  }
  it->proven = true;
  return std::nullopt;
}

bool TcpPendingConnections::HasProven() const {
  return std::any_of(m_connections.begin(), m_connections.end(), [](const Connection& c) { return c.proven; });
}

std::optional<TcpPendingConnections::Connection> TcpPendingConnections::TakeNewestProven(std::vector<Dropped>* older) {
  auto newest = std::find_if(m_connections.rbegin(), m_connections.rend(), [](const Connection& c) { return c.proven; });
  if (newest == m_connections.rend()) return std::nullopt;
  Connection taken = std::move(*newest);
  // std::next(newest).base() is the forward iterator to the element that newest points at.
  m_connections.erase(std::next(newest).base());
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    if (it->proven) {
      // Unproven connections stay, since they may still prove themselves.
      if (older) older->push_back({std::move(*it), "a newer headset connection is served"});
      it = m_connections.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<int> TcpPendingConnections::Wait(int listenFd, const std::vector<const WakeEvent*>& wakes, int timeoutMs,
                                             bool* listenReadable, std::chrono::steady_clock::time_point now) const {
  std::vector<pollfd> fds;
  for (const WakeEvent* wake : wakes) fds.push_back({wake->Fd(), POLLIN, 0});
  const std::size_t firstSocket = fds.size();
  fds.push_back({listenFd, POLLIN, 0});
  for (const auto& connection : m_connections) {
    // A proven connection is not read further: the rest of its bytes belong to its served link.
    if (connection.proven) continue;
    fds.push_back({connection.fd, POLLIN, 0});
    // The time-out shrinks to the nearest deadline plus 1 ms, so poll returns once that deadline
    // has passed and Expire can drop the connection. Example: a connection accepted 1500 ms ago
    // gives 501 ms; one already overdue gives 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection.acceptedAt + kFirstPacketDeadline - now);
    int leftMs = static_cast<int>(std::max<std::int64_t>(left.count(), 0)) + 1;
    if (timeoutMs < 0 || leftMs < timeoutMs) timeoutMs = leftMs;
  }
  *listenReadable = false;
  std::vector<int> readable;
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return readable;
  for (std::size_t i = 0; i < firstSocket; ++i) {
    if (fds[i].revents != 0) return readable;  // woken: the caller looks at its state again first
  }
  *listenReadable = listenFd >= 0 && (fds[firstSocket].revents & POLLIN) != 0;
  for (std::size_t i = firstSocket + 1; i < fds.size(); ++i) {
    // A hang-up or an error counts as well; Read then sees the close or the failed receive and
    // drops the connection.
    if (fds[i].revents != 0) readable.push_back(fds[i].fd);
  }
  return readable;
}

}  // namespace ulmo
