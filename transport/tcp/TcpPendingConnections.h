#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/net/SocketHandle.h"

namespace ulmo {

class LinkLog;

// Connections that came while another client holds the channel. None of them is served: each has
// a short while to show, by its first packet, that it is a headset; until then it displaces
// nobody. A port probe, a silent client or one sending anything else is closed, and the client
// being served never learns of it. The set is small and bounded: when it is full the oldest goes.
//
// Used by the listener queue only.
class TcpPendingConnections {
 public:
  struct Connection {
    int fd = -1;
    std::string peerAddress;
    std::uint16_t peerPort = 0;
    std::chrono::steady_clock::time_point acceptedAt;
    std::shared_ptr<LinkLog> log;
    // What it sent so far; once proven exactly its first packet, which the served link starts with.
    std::vector<std::uint8_t> bytes;
    bool proven = false;
  };
  // A connection taken out of the set without being served, and why (for its log line).
  struct Dropped {
    Connection connection;
    std::string reason;
  };
  // Whether a complete first packet shows a headset.
  using FirstPacketCheck = std::function<bool(std::int32_t dataType, const std::uint8_t* data, std::int32_t length)>;

  static constexpr std::size_t kMaxPending = 8;
  static constexpr std::chrono::milliseconds kFirstPacketDeadline{2000};
  // A first packet (a login or a pairing request) is a short JSON text.
  static constexpr std::int32_t kMaxFirstPayload = 64 * 1024;

  TcpPendingConnections() = default;
  ~TcpPendingConnections();
  TcpPendingConnections(const TcpPendingConnections&) = delete;
  TcpPendingConnections& operator=(const TcpPendingConnections&) = delete;

  // Takes the connection in; when the set is full the oldest is dropped to make room.
  std::optional<Dropped> Add(Connection connection);
  // Drops the connections that have not shown themselves by their deadline.
  std::vector<Dropped> Expire(std::chrono::steady_clock::time_point now);
  // Reads what the connection on fd has sent. It is dropped when it closed, sent something that
  // is not a packet, or a first packet the check turns down; otherwise it stays (proven once its
  // first packet is complete).
  std::optional<Dropped> Read(int fd, const FirstPacketCheck& check);
  bool HasProven() const;
  // Takes the newest proven connection out of the set; the older proven ones are dropped, since
  // serving them after it would only displace it again.
  std::optional<Connection> TakeNewestProven(std::vector<Dropped>* older);
  // Waits for the listen socket (when not -1), an unproven connection or a wake-up, at most
  // timeoutMs (without limit when negative, unless a deadline is nearer). Gives the unproven
  // connections that can be read; *listenReadable says whether a new connection waits.
  std::vector<int> Wait(int listenFd, const std::vector<const WakeEvent*>& wakes, int timeoutMs, bool* listenReadable,
                        std::chrono::steady_clock::time_point now) const;
  // Closes every connection (at stop).
  void Clear();
  std::size_t Size() const { return m_connections.size(); }

 private:
  std::vector<Connection> m_connections;  // oldest first
};

}  // namespace ulmo
