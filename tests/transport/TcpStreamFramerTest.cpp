/*
 * Checks that TcpStreamFramer cuts a byte stream into transfer packets the same way whatever the
 * receive boundaries, rejects bad headers, skips payloads its owner turns down, and keeps its
 * memory in proportion to what it holds. Feed hands the framer raw pieces of chosen sizes, while
 * Receive imitates the receive loop: it asks Prepare for 64 KiB of room, copies a receive into it
 * and calls Commit. Each delivered packet is an offset and length into its batch's shared bytes,
 * and the helpers copy it out into a Delivered before the next call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/TransferHeader.h"
#include "transport/tcp/TcpStreamFramer.h"

namespace ulmo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Packet(std::int32_t type, std::int32_t channel, const Bytes& payload) {
  Bytes bytes(kTransferHeaderSize);
  EncodeTransferHeader(MakeTransferHeader(type, 0, channel, static_cast<std::int32_t>(payload.size())), bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A plain copy of one delivered packet with a defaulted ==, so whole sequences of packets compare
// in one expectation.
struct Delivered {
  std::int32_t type;
  std::int32_t channel;
  Bytes payload;
  bool operator==(const Delivered&) const = default;
};

// Feeds the stream in the given piece sizes and collects what comes out; stops at a rejected header.
struct FeedOutcome {
  std::vector<Delivered> packets;
  TcpStreamFramer::Status status = TcpStreamFramer::Status::Ok;
  // The length field of the rejected header, widened to 64 bits so that INT32_MIN and INT32_MAX
  // come back unchanged.
  std::int64_t badLength = 0;
  std::vector<std::size_t> deliveredAfterPiece;  // packets out after each piece
};

FeedOutcome Feed(const Bytes& stream, const std::vector<std::size_t>& pieces, std::int64_t cap = kMaxReceivedPayload) {
  TcpStreamFramer framer(cap);
  FeedOutcome run;
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    // The pieces are taken from the stream in order, so the piece sizes must add up to no more
    // than the stream's size.
    auto result = framer.Feed(stream.data() + at, piece);
    at += piece;
    for (const auto& p : result.batch.packets) {
      const std::uint8_t* data = result.batch.bytes.get() + p.offset;
      // Every packet must lie inside its batch's bytes, or the copy on the next line would read
      // past them.
      EXPECT_LE(p.offset + static_cast<std::size_t>(p.length), result.batch.size);
      run.packets.push_back({p.dataType, p.dataChannel, Bytes(data, data + p.length)});
    }
    run.deliveredAfterPiece.push_back(run.packets.size());
    // On a rejected header the framer must drop everything it was holding, which PendingBytes of
    // zero checks; feeding stops there, so later pieces are never offered.
    if (result.status != TcpStreamFramer::Status::Ok) {
      run.status = result.status;
      run.badLength = result.badLength;
      EXPECT_EQ(framer.PendingBytes(), 0u);
      break;
    }
  }
  return run;
}

// The 28-byte header arrives as 10 bytes and then 18, with the 5 payload bytes in the second
// piece: nothing may come out after the first piece, and exactly one packet after the second.
TEST(TcpStreamFramer, HeaderSplitTenThenEighteenIsDeliveredOnceAfterTheSecondPiece) {
  Bytes stream = Packet(7, 1, {1, 2, 3, 4, 5});
  FeedOutcome run = Feed(stream, {10, 18 + 5});
  EXPECT_EQ(run.deliveredAfterPiece, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(run.packets, (std::vector<Delivered>{{7, 1, {1, 2, 3, 4, 5}}}));
}

TEST(TcpStreamFramer, TwoAndAHalfPacketsThenTheRest) {
  Bytes a = Packet(1, 0, Bytes(40, 0xA1)), b = Packet(2, 0, Bytes(3, 0xB2)), c = Packet(3, 9, Bytes(70, 0xC3));
  Bytes stream = Concat({a, b, c});
  // The first piece holds a and b whole plus the first 5 bytes of c's header, so two packets come
  // out; the second piece completes c.
  FeedOutcome run = Feed(stream, {a.size() + b.size() + 5, c.size() - 5});
  EXPECT_EQ(run.deliveredAfterPiece, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(run.packets, (std::vector<Delivered>{{1, 0, Bytes(40, 0xA1)}, {2, 0, Bytes(3, 0xB2)}, {3, 9, Bytes(70, 0xC3)}}));
}

// However the stream is cut into receives, the same packets come out in the same order.
TEST(TcpStreamFramer, AnyCuttingGivesTheSamePackets) {
  // Empty payloads, negative types and channels and the largest Int32 type show that the header
  // fields pass through unchanged.
  Bytes stream = Concat({Packet(0, 0, {}), Packet(-1, -1, Bytes(4, 9)), Packet(12, 3, Bytes(1000, 7)),
                         Packet(2147483647, 5, {}), Packet(-5, 0, Bytes(29, 1))});
  std::vector<Delivered> expected = {{0, 0, {}}, {-1, -1, Bytes(4, 9)}, {12, 3, Bytes(1000, 7)},
                                     {2147483647, 5, {}}, {-5, 0, Bytes(29, 1)}};
  // A fixed seed makes a failing round reproducible. The first 100 rounds cut the stream into
  // pieces of 1 to 3 bytes, so headers split at every position; the rest use pieces of 1 to 200
  // bytes.
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::size_t> pieces;
    std::size_t left = stream.size();
    while (left > 0) {
      std::size_t piece = std::min<std::size_t>(left, random() % (round < 100 ? 3 : 200) + 1);
      pieces.push_back(piece);
      left -= piece;
    }
    FeedOutcome run = Feed(stream, pieces);
    ASSERT_EQ(run.status, TcpStreamFramer::Status::Ok);
    ASSERT_EQ(run.packets, expected) << "round " << round;
  }
}

TEST(TcpStreamFramer, RejectsBadHeadersAndDropsWhatIsPending) {
  Bytes good = Packet(1, 0, {42});
  // Overwrites one byte of a copy; bytes 0 and 1 hold the check bytes that the first two rows
  // alter.
  auto withHeader = [](Bytes packet, std::size_t at, std::uint8_t value) {
    packet[at] = value;
    return packet;
  };
  // Encodes a zero length, then writes the wanted value into bytes 24 to 27 low byte first, so
  // that any 32-bit value, negative ones included, reaches the framer.
  auto withLength = [](std::int32_t length) {
    Bytes packet(kTransferHeaderSize);
    EncodeTransferHeader(MakeTransferHeader(1, 0, 0, 0), packet.data());
    std::int32_t l = length;
    for (int i = 0; i < 4; ++i) packet[24 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(l) >> (8 * i));
    return packet;
  };
  struct Row {
    const char* what;
    Bytes bad;
    TcpStreamFramer::Status status;
    std::int64_t badLength;
  };
  const Row rows[] = {
      {"check bytes BC CF", withHeader(good, 1, 0xCF), TcpStreamFramer::Status::BadCheckBytes, 0},
      {"check bytes swapped", withHeader(withHeader(good, 0, 0xCE), 1, 0xBC), TcpStreamFramer::Status::BadCheckBytes, 0},
      {"negative length", withLength(-1), TcpStreamFramer::Status::BadLength, -1},
      {"most negative length", withLength(INT32_MIN), TcpStreamFramer::Status::BadLength, INT32_MIN},
      {"one byte over the cap", withLength(64 * 1024 * 1024 + 1), TcpStreamFramer::Status::BadLength, 64 * 1024 * 1024 + 1},
      {"largest Int32", withLength(INT32_MAX), TcpStreamFramer::Status::BadLength, INT32_MAX},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A good packet in the same receive before the bad header is still delivered.
    Bytes stream = Concat({good, row.bad, good});
    FeedOutcome run = Feed(stream, {stream.size()});
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.badLength, row.badLength);
    EXPECT_EQ(run.packets, (std::vector<Delivered>{{1, 0, {42}}}));
  }
}

// Exactly the cap is allowed: with only the header given, no packet comes out yet and all 28
// header bytes stay pending.
TEST(TcpStreamFramer, PayloadAtTheCapIsAwaitedNotRejected) {
  Bytes header(kTransferHeaderSize);
  EncodeTransferHeader(MakeTransferHeader(1, 0, 0, 64 * 1024 * 1024), header.data());
  TcpStreamFramer framer(kMaxReceivedPayload);
  auto result = framer.Feed(header.data(), header.size());
  EXPECT_EQ(result.status, TcpStreamFramer::Status::Ok);
  EXPECT_TRUE(result.batch.packets.empty());
  EXPECT_EQ(framer.PendingBytes(), kTransferHeaderSize);
}

// A payload larger than one receive grows the pending data and is delivered whole.
TEST(TcpStreamFramer, LargePacketThroughReceiveSizedPieces) {
  // 3 MiB + 17 is not a multiple of 64 KiB, so the payload ends inside a piece and the next
  // packet's header begins in that same piece; the i * 31 pattern makes a misplaced byte show.
  Bytes payload(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  Bytes stream = Concat({Packet(5, 1, payload), Packet(6, 2, {1})});
  std::vector<std::size_t> pieces;
  for (std::size_t left = stream.size(); left > 0;) {
    std::size_t piece = std::min<std::size_t>(left, 65536);
    pieces.push_back(piece);
    left -= piece;
  }
  FeedOutcome run = Feed(stream, pieces);
  ASSERT_EQ(run.packets.size(), 2u);
  EXPECT_EQ(run.packets[0].payload, payload);
  EXPECT_EQ(run.packets[1], (Delivered{6, 2, {1}}));
}

// The receive loop offers 64 KiB of room for every receive. A batch waits on the owner's queue, so
// what it keeps allocated must stay in proportion to the packets it carries, also for one tiny
// packet per receive.
TEST(TcpStreamFramer, BatchesKeepLittleMoreThanTheirPackets) {
  struct Row {
    const char* what;
    std::vector<Bytes> receives;  // each written into 64 KiB of prepared room
  };
  Bytes many;
  while (many.size() < 60000) many = Concat({many, Packet(3, 0, Bytes(100, 3))});
  Bytes big = Packet(5, 1, Bytes(300000, 5));
  const Row rows[] = {
      {"one small packet", {Packet(1, 0, Bytes(20, 1))}},
      {"an empty packet", {Packet(2, 0, {})}},
      {"a small packet and the start of the next", {Concat({Packet(1, 0, {1}), Bytes(big.begin(), big.begin() + 10)})}},
      {"a receive full of packets", {many}},
      {"a packet over many receives", {Bytes(big.begin(), big.begin() + 65536), Bytes(big.begin() + 65536, big.end())}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TcpStreamFramer framer(kMaxReceivedPayload);
    std::size_t packets = 0;
    for (const auto& receive : row.receives) {
      for (std::size_t at = 0; at < receive.size();) {
        std::size_t n = std::min<std::size_t>(65536, receive.size() - at);
        // Prepare offers 64 KiB of room and Commit says how many bytes of it were filled, as a
        // recv into that room would.
        std::memcpy(framer.Prepare(65536), receive.data() + at, n);
        auto result = framer.Commit(n);
        at += n;
        ASSERT_EQ(result.status, TcpStreamFramer::Status::Ok);
        // A receive that completes no packet gives an empty batch, and there is nothing to
        // measure.
        if (result.batch.packets.empty()) continue;
        packets += result.batch.packets.size();
        // held is what the batch keeps allocated and size is what its bytes take up. held must
        // stay within twice size even when a 64 KiB room carried a single 48-byte packet.
        EXPECT_LE(result.batch.held, 2 * result.batch.size) << "size " << result.batch.size;
        EXPECT_GE(result.batch.held, result.batch.size);
      }
    }
    EXPECT_GT(packets, 0u);
  }
}

// What the receive loop does: offer 64 KiB of room, receive into it, commit.
struct ReceiveRun {
  std::vector<Delivered> packets;
  std::vector<TcpStreamFramer::Discarded> discarded;
  std::size_t peakCapacity = 0;
  std::size_t peakPending = 0;
};

// Besides the packets, this records every discard and the largest capacity and pending count seen
// after any commit.
ReceiveRun Receive(TcpStreamFramer& framer, const Bytes& stream) {
  ReceiveRun run;
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t n = std::min<std::size_t>(65536, stream.size() - at);
    std::memcpy(framer.Prepare(65536), stream.data() + at, n);
    at += n;
    auto result = framer.Commit(n);
    EXPECT_EQ(result.status, TcpStreamFramer::Status::Ok);
    for (const auto& p : result.batch.packets) {
      const std::uint8_t* data = result.batch.bytes.get() + p.offset;
      run.packets.push_back({p.dataType, p.dataChannel, Bytes(data, data + p.length)});
    }
    run.discarded.insert(run.discarded.end(), result.discarded.begin(), result.discarded.end());
    run.peakCapacity = std::max(run.peakCapacity, framer.Capacity());
    run.peakPending = std::max(run.peakPending, framer.PendingBytes());
  }
  return run;
}

// A payload the owner turns down is skipped as it arrives: it never costs more than one receive,
// and the packets around it come through untouched.
TEST(TcpStreamFramer, TurnedDownPayloadsAreSkippedUnbuffered) {
  std::vector<std::pair<std::int32_t, std::int64_t>> asked;
  // The framer asks the callback about a payload once its header has been read; true keeps the
  // payload, false skips it. Payloads of kCheckedPayload bytes or fewer are not asked about, which
  // asked checks.
  TcpStreamFramer framer(kMaxReceivedPayload, [&](std::int32_t type, std::int64_t length) {
    asked.emplace_back(type, length);
    return type == 131;
  });
  Bytes big(8 * 1024 * 1024 + 3, 0x5A);
  Bytes kept(100 * 1024, 0x31);
  Bytes small(TcpStreamFramer::kCheckedPayload, 0x11);  // at the limit: not asked about
  Bytes stream = Concat({Packet(1, 0, {1}), Packet(101, 4, big), Packet(2, 0, small), Packet(101, 0, big),
                         Packet(131, 7, kept), Packet(3, 0, {3})});
  ReceiveRun run = Receive(framer, stream);
  ASSERT_EQ(run.packets.size(), 4u);
  EXPECT_EQ(run.packets[0], (Delivered{1, 0, {1}}));
  EXPECT_EQ(run.packets[1], (Delivered{2, 0, small}));
  EXPECT_EQ(run.packets[2], (Delivered{131, 7, kept}));
  EXPECT_EQ(run.packets[3], (Delivered{3, 0, {3}}));
  // Both 101 packets are discarded. Each discard still reports type, channel and length, although
  // the payload was never held.
  ASSERT_EQ(run.discarded.size(), 2u);
  EXPECT_EQ(run.discarded[0].dataType, 101);
  EXPECT_EQ(run.discarded[0].dataChannel, 4);
  EXPECT_EQ(run.discarded[0].length, static_cast<std::int64_t>(big.size()));
  const auto bigLength = static_cast<std::int64_t>(big.size());
  EXPECT_EQ(asked, (std::vector<std::pair<std::int32_t, std::int64_t>>{
                       {101, bigLength}, {101, bigLength}, {131, static_cast<std::int64_t>(kept.size())}}));
  // The peak stays near the one kept 100 KiB packet plus its header and two receives of room, far
  // below either 8 MiB payload that was skipped.
  EXPECT_LE(run.peakCapacity, kept.size() + kTransferHeaderSize + 2 * 65536);
  EXPECT_EQ(framer.PendingBytes(), 0u);
}

// A kept large packet gets its room once, when its header is read: its bytes are never copied into
// a bigger buffer near its end.
TEST(TcpStreamFramer, ALargePacketIsReceivedIntoOneBuffer) {
  // The sizes cover one just over three receives, one of several MiB, and 65536 * 16 - 28, which
  // with its header fills exactly 16 receives, so the packet ends on a receive boundary.
  for (std::size_t size : {std::size_t{200000}, std::size_t{4 * 1024 * 1024 + 5}, std::size_t{65536 * 16 - 28}}) {
    SCOPED_TRACE(size);
    TcpStreamFramer framer(kMaxReceivedPayload);
    Bytes payload(size, 0x42);
    ReceiveRun run = Receive(framer, Concat({Packet(9, 0, payload), Packet(1, 0, {1})}));
    ASSERT_EQ(run.packets.size(), 2u);
    EXPECT_EQ(run.packets[0].payload, payload);
    // The room is sized once, when the header is read: capacity never exceeds header and payload
    // plus one receive's room, which a buffer regrown near the packet's end would.
    EXPECT_LE(run.peakCapacity, kTransferHeaderSize + size + 65536);
  }
}

}  // namespace
}  // namespace ulmo
