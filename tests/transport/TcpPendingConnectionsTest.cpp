// The connections that wait while another client holds the channel: what their first bytes make of
// them, and how the set stays bounded. A socket pair stands in for each connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/TransferHeader.h"
#include "transport/tcp/TcpPendingConnections.h"

namespace ulmo {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> Packet(std::int32_t type, const std::string& payload) {
  std::vector<std::uint8_t> bytes(kTransferHeaderSize);
  EncodeTransferHeader(MakeTransferHeader(type, 0, 0, static_cast<std::int32_t>(payload.size())), bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// The check the hub gives: type 101 only.
bool LoginOnly(std::int32_t type, const std::uint8_t*, std::int32_t) { return type == 101; }

// Pair closes only fds[1], the end the test writes to. fds[0] is handed to TcpPendingConnections,
// and the test closes it once it comes back dropped, taken or expired.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void Write(const std::vector<std::uint8_t>& bytes) const { EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Closing the writing end makes a read on fds[0] see end of stream; the -1 keeps the destructor
  // from closing it again.
  void Hangup() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // Wraps the reading end as a waiting connection. The bounding test passes staggered times, so
  // that which entry is oldest is known.
  TcpPendingConnections::Connection Waiting(Clock::time_point at = Clock::now()) const {
    TcpPendingConnections::Connection connection;
    connection.fd = fds[0];
    connection.acceptedAt = at;
    return connection;
  }
  int fds[2] = {-1, -1};
};

// For each case: a fresh pair and set, each write followed by one Read until a drop, an optional
// hang-up, then the drop reason and whether a headset was proven are compared.
TEST(TcpPendingConnectionsTest, FirstBytesDecideWhetherAConnectionIsAHeadset) {
  const auto login = Packet(101, R"({"SN":"S","Key":"K"})");
  auto header = std::vector<std::uint8_t>(login.begin(), login.begin() + kTransferHeaderSize);
  auto rest = std::vector<std::uint8_t>(login.begin() + kTransferHeaderSize, login.end());
  auto huge = Packet(101, "");
  // Bytes 24 to 27 hold the payload length low byte first, so 00 00 10 00 reads as 0x00100000,
  // that is 1048576, as the expected reason says.
  huge[24] = 0x00, huge[25] = 0x00, huge[26] = 0x10, huge[27] = 0x00;  // 1 MiB announced
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> writes;  // one read after each
    bool hangUp;
    bool proven;
    std::string reason;  // of the drop; empty while it waits or once proven
  };
  const std::string http = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::vector<Case> cases = {
      {"closes at once", {}, true, false, "it closed"},
      {"an HTTP request", {{http.begin(), http.end()}}, false, false, "it sent something that is not a packet"},
      {"a header announcing a megabyte", {huge}, false, false, "its first packet announces 1048576 bytes"},
      {"a packet the check turns down", {Packet(109, "{}")}, false, false,
       "its first packet (type 109) is not a login or pairing request"},
      {"half a header, then silence", {{header.begin(), header.begin() + 10}}, false, false, ""},
      {"a header without its payload", {header}, false, false, ""},
      {"a login in two parts", {header, rest}, false, true, ""},
      {"a login and more behind it", {[&] {
                                         // A login followed by a type-103 packet with an empty
                                         // payload, whose 28 header bytes must stay unread in the
                                         // socket.
                                         auto both = login;
                                         auto next = Packet(103, "");
                                         both.insert(both.end(), next.begin(), next.end());
                                         return both;
                                       }()},
       false, true, ""},
      {"a login, then the peer leaves", {login}, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    TcpPendingConnections pending;
    // Add returns a dropped connection only when the set overflows; a single entry drops nothing.
    EXPECT_FALSE(pending.Add(pair.Waiting()));
    std::optional<TcpPendingConnections::Dropped> dropped;
    for (const auto& bytes : c.writes) {
      pair.Write(bytes);
      // After a drop the connection belongs to the test, so no further Read is made on it.
      if (!dropped) dropped = pending.Read(pair.fds[0], LoginOnly);
    }
    if (c.hangUp) pair.Hangup();
    // Only the case without writes needs a Read after the hang-up to see end of stream. A
    // connection already proven by its login stays proven when its peer later leaves.
    if (!dropped && (c.hangUp && c.writes.empty())) dropped = pending.Read(pair.fds[0], LoginOnly);
    EXPECT_EQ(dropped ? dropped->reason : std::string(), c.reason);
    if (dropped) ::close(dropped->connection.fd);
    EXPECT_EQ(pending.HasProven(), c.proven);
    if (c.proven) {
      // nullptr asks for no list of older proven connections; here only one exists.
      auto taken = pending.TakeNewestProven(nullptr);
      ASSERT_TRUE(taken);
      // Exactly the first packet is taken; what follows stays in the socket for the served link.
      EXPECT_EQ(taken->bytes, login);
      std::uint8_t more[64];
      // MSG_DONTWAIT returns -1 on an empty socket instead of blocking, and the max turns that
      // into 0; 28 is the header-only type-103 packet.
      ssize_t left = ::recv(taken->fd, more, sizeof more, MSG_DONTWAIT);
      EXPECT_EQ(std::max<ssize_t>(left, 0), c.name == std::string("a login and more behind it") ? 28 : 0);
      ::close(taken->fd);
    }
  }
}

TEST(TcpPendingConnectionsTest, StaysBoundedExpiresTheSilentAndServesTheNewestHeadset) {
  // One pair more than the limit, so that the last Add overflows.
  std::vector<Pair> pairs(TcpPendingConnections::kMaxPending + 1);
  TcpPendingConnections pending;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < TcpPendingConnections::kMaxPending; ++i) {
    // Accepted 1 ms apart, which makes pairs[0] the oldest.
    EXPECT_FALSE(pending.Add(pairs[i].Waiting(start + std::chrono::milliseconds(i))));
  }
  // One more: the oldest goes.
  auto dropped = pending.Add(pairs.back().Waiting(start + std::chrono::milliseconds(100)));
  ASSERT_TRUE(dropped);
  // Overflow drops the oldest entry by acceptedAt, not the one being added.
  EXPECT_EQ(dropped->connection.fd, pairs[0].fds[0]);
  ::close(dropped->connection.fd);
  EXPECT_EQ(pending.Size(), TcpPendingConnections::kMaxPending);

  // Two of them show themselves headsets; the newer is served and the older dropped with it.
  for (std::size_t i : {2u, 5u}) {
    pairs[i].Write(Packet(101, "{}"));
    // A connection proven by its login is kept, so Read returns no drop.
    EXPECT_FALSE(pending.Read(pairs[i].fds[0], LoginOnly));
  }
  std::vector<TcpPendingConnections::Dropped> older;
  // pairs[5] is served as the newer proven connection; pairs[2], proven but older, comes back in
  // older for the caller to close.
  auto served = pending.TakeNewestProven(&older);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->fd, pairs[5].fds[0]);
  ::close(served->fd);
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].connection.fd, pairs[2].fds[0]);
  ::close(older[0].connection.fd);

  // Past their deadline the silent ones go; a headset proven meanwhile would have stayed.
  EXPECT_TRUE(pending.Expire(start + TcpPendingConnections::kFirstPacketDeadline - std::chrono::milliseconds(1)).empty());
  // 200 ms past that deadline even the entry accepted at start + 100 ms is late, so all
  // kMaxPending - 2 remaining entries expire.
  auto expired = pending.Expire(start + TcpPendingConnections::kFirstPacketDeadline + std::chrono::milliseconds(200));
  EXPECT_EQ(expired.size(), TcpPendingConnections::kMaxPending - 2);
  for (auto& gone : expired) {
    EXPECT_EQ(gone.reason, "it sent no login or pairing request within 2000 ms");
    ::close(gone.connection.fd);
  }
  // Zero shows that expired entries are removed from the set, not just reported.
  EXPECT_EQ(pending.Size(), 0u);
}

}  // namespace
}  // namespace ulmo
