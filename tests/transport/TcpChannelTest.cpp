/*
 * Runs a TransferCenter's TCP side against scripted headsets and raw sockets, and checks what its
 * owner is told and what it logs. Each test gets a connected peer from the ChannelTest fixture,
 * sends framed packets or raw bytes, then waits on the owner's recorded events (Type, Connected,
 * Packet, Disconnected) and on log lines. The owner's events and the log build up over the whole
 * test, so waits and counts are running totals. Before a new headset is expected to be served, a
 * test waits for Disconnected and for the connection type to drop back to NONE, because that reset
 * happens on the channel's own threads.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/transport/ChannelFixture.h"
#include "transport/TransferHeader.h"

namespace ulmo::testing {
namespace {

using Kind = OwnerEvent::Kind;
using Bytes = std::vector<std::uint8_t>;

// Adds nothing to ChannelTest; it only gives these tests their own suite name.
class TcpChannelTest : public ChannelTest {};

TEST_F(TcpChannelTest, HeadsetConnectsExchangesPacketsAndLeaves) {
  auto& headset = ConnectedHeadset();
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::TCP);
  EXPECT_EQ(m_channel->TcpPeerAddress(), "127.0.0.1");

  ASSERT_TRUE(headset.Send(1001, 2, "{\"CmdKey\":\"Hello\"}"));
  ASSERT_TRUE(m_owner.WaitFor(Kind::Packet, 1));
  auto packet = m_owner.Packets().at(0);
  EXPECT_EQ(packet.dataType, 1001);
  EXPECT_EQ(packet.dataChannel, 2);
  EXPECT_EQ(std::string(packet.payload.begin(), packet.payload.end()), "{\"CmdKey\":\"Hello\"}");
  EXPECT_EQ(packet.via, ConnectionTypes::TCP);

  m_channel->SendData(1002, -1, 3, "reply", 5);
  auto reply = headset.Expect(1002, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Text(), "reply");
  EXPECT_EQ(reply->dataChannel, 3);
  EXPECT_EQ(reply->priority, -1);

  headset.Close();
  ASSERT_TRUE(m_owner.WaitFor(Kind::Disconnected, 1));
  // The type goes back to NONE some time after Disconnected reaches the owner, so this polls
  // instead of checking once.
  ASSERT_TRUE(WaitUntil([&] { return m_channel->CurrentConnectionType() == ConnectionTypes::NONE; }));
  EXPECT_EQ(m_channel->TcpPeerAddress(), "");
  // The owner hears of the new type just after it is set.
  ASSERT_TRUE(m_owner.WaitFor(Kind::Type, 2));

  std::vector<Kind> kinds;
  for (auto& e : m_owner.Events()) kinds.push_back(e.kind);
  // Five events in all: the Type change to TCP comes before Connected, and the change back to NONE
  // comes after Disconnected.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Type, Kind::Connected, Kind::Packet, Kind::Disconnected, Kind::Type}));
  EXPECT_TRUE(Logged("Set connection as TCP"));
  EXPECT_TRUE(Logged("Disable broadcast response"));
  EXPECT_TRUE(Logged("Start receive data loop"));
  // The headset's orderly close shows up as a failed receive with error 0.
  EXPECT_TRUE(Logged("Receive data failed, error 0"));
  EXPECT_TRUE(Logged("Reset connection to none"));
  EXPECT_TRUE(Logged("Enable broadcast response"));
  EXPECT_TRUE(Logged("New connection "));

  // The next headset is served.
  auto& next = ConnectedHeadset();
  EXPECT_TRUE(next.IsConnected());
}

TEST_F(TcpChannelTest, StreamIsFramedAcrossReceives) {
  auto& headset = ConnectedHeadset();
  Bytes first = ScriptedHeadset::EncodePacket(7, 1, "abcde", 5);
  // Ten bytes are shorter than a header, whose length field alone sits at bytes 24 to 27, so no
  // packet may be delivered until the rest of the bytes arrive.
  ASSERT_TRUE(headset.SendRaw(first.data(), 10));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m_owner.CountOf(Kind::Packet), 0u);
  ASSERT_TRUE(headset.SendRaw(first.data() + 10, first.size() - 10));
  ASSERT_TRUE(m_owner.WaitFor(Kind::Packet, 1));

  // A header with no payload is a whole packet: it has a null pointer and a length of 0.
  Bytes a = ScriptedHeadset::EncodePacket(0, 0, nullptr, 0);
  Bytes b = ScriptedHeadset::EncodePacket(-1, -1, "neg", 3);
  Bytes c = ScriptedHeadset::EncodePacket(9, 4, "third", 5);
  Bytes burst = a;
  burst.insert(burst.end(), b.begin(), b.end());
  // The burst holds a and b whole plus only the first five bytes of c, so it should complete two
  // more packets (three in all) and leave c pending.
  burst.insert(burst.end(), c.begin(), c.begin() + 5);
  ASSERT_TRUE(headset.SendRaw(burst));
  ASSERT_TRUE(m_owner.WaitFor(Kind::Packet, 3));
  // The pause checks that the partial c is not delivered early; the count must still be 3.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m_owner.CountOf(Kind::Packet), 3u);
  ASSERT_TRUE(headset.SendRaw(c.data() + 5, c.size() - 5));
  ASSERT_TRUE(m_owner.WaitFor(Kind::Packet, 4));

  auto packets = m_owner.Packets();
  EXPECT_EQ(packets[0].dataType, 7);
  EXPECT_EQ(packets[0].payload, (Bytes{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(packets[1].dataType, 0);
  EXPECT_TRUE(packets[1].payload.empty());
  EXPECT_EQ(packets[2].dataType, -1);
  EXPECT_EQ(packets[2].dataChannel, -1);
  EXPECT_EQ(packets[3].dataType, 9);
  EXPECT_EQ(packets[3].payload, (Bytes{'t', 'h', 'i', 'r', 'd'}));
}

TEST_F(TcpChannelTest, BadHeaderEndsTheLinkAfterDeliveringWhatCameBefore) {
  // Builds a header-only packet, overwrites check byte 1 and writes the length little-endian into
  // bytes 24 to 27. For example, -28 becomes 0xFFFFFFE4, stored as E4 FF FF FF.
  auto header = [](std::uint8_t check1, std::int32_t length) {
    Bytes bytes = ScriptedHeadset::EncodePacket(1, 0, nullptr, 0);
    bytes[1] = check1;
    for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(length) >> (8 * i));
    return bytes;
  };
  struct Row {
    const char* what;
    Bytes bad;
    const char* logLine;
  };
  // Rows using 0xCE vary only the length, so their log line is the length error and not the
  // check-byte error.
  const Row rows[] = {
      {"check bytes BC CF", header(0xCF, 0), "TCP transfer header check byte is not valid, it should not happened"},
      {"negative length", header(0xCE, -28), "TCP transfer header data length is not valid -28"},
      {"huge length", header(0xCE, 0x7FFFFFF0), "TCP transfer header data length is not valid 2147483632"},
  };
  // A running total, because WaitFor counts every Disconnected seen since the test began.
  std::size_t disconnects = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto& headset = ConnectedHeadset();
    // The good packet 5 comes before the bad header and packet 6 comes after it; only 5 may reach
    // the owner, and 6 is lost with the link.
    Bytes stream = ScriptedHeadset::EncodePacket(5, 0, "ok", 2);
    stream.insert(stream.end(), row.bad.begin(), row.bad.end());
    Bytes after = ScriptedHeadset::EncodePacket(6, 0, "lost", 4);
    stream.insert(stream.end(), after.begin(), after.end());
    std::size_t packetsBefore = m_owner.CountOf(Kind::Packet);
    ASSERT_TRUE(headset.SendRaw(stream));

    EXPECT_TRUE(headset.WaitClosed(5s));
    ASSERT_TRUE(m_owner.WaitFor(Kind::Disconnected, ++disconnects));
    auto packets = m_owner.Packets();
    ASSERT_EQ(packets.size(), packetsBefore + 1);
    EXPECT_EQ(packets.back().dataType, 5);
    EXPECT_TRUE(Logged(row.logLine));
    // Each row must see the link reset before the next row's headset can be served.
    ASSERT_TRUE(WaitUntil([&] { return m_channel->CurrentConnectionType() == ConnectionTypes::NONE; }));
  }
}

// The hub writes an 8 MiB packet into a peer that takes little at a time, and reads one back that
// spans over a hundred receives.
TEST_F(TcpChannelTest, EightMebibytePacketsArriveWholeThroughSmallBuffers) {
  auto& headset = NewHeadset();
  headset.SetSocketBuffers(0, 16 * 1024);
  ASSERT_TRUE(headset.Connect(m_channel->TcpPort()));
  ASSERT_TRUE(m_owner.WaitFor(Kind::Connected, 1));

  Bytes big(8 * 1024 * 1024);
  // A hashed pattern, not a constant fill, so a dropped or reordered chunk breaks the comparison.
  // For example, byte 1 is (2654435761 >> 13) mod 256 = 324027 mod 256 = 187.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  m_channel->SendData(5, 0, 1, big.data(), static_cast<std::int32_t>(big.size()));
  // Queued right after the big packet; it must arrive second, after the 8 MiB packet has come
  // through whole.
  m_channel->SendData(6, 0, 1, "tail", 4);
  auto received = headset.Next(20s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->dataType, 5);
  EXPECT_TRUE(received->payload == big);
  auto tail = headset.Next(5s);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->Text(), "tail");

  ASSERT_TRUE(headset.Send(7, 0, big.data(), big.size()));
  ASSERT_TRUE(m_owner.WaitFor(Kind::Packet, 1, 20s));
  EXPECT_TRUE(m_owner.Packets().at(0).payload == big);
}

TEST_F(TcpChannelTest, SendingToAGonePeerNeitherRaisesSigpipeNorKeepsTheLink) {
  auto& headset = ConnectedHeadset();
  headset.Close();
  Bytes chunk(64 * 1024, 1);
  // Sixty-four 64 KiB packets (4 MiB) are written at a peer that has already closed; the test
  // process surviving is the SIGPIPE check.
  for (int i = 0; i < 64; ++i) m_channel->SendData(5, 0, 0, chunk.data(), static_cast<std::int32_t>(chunk.size()));
  m_channel->DrainSendQueue();
  ASSERT_TRUE(m_owner.WaitFor(Kind::Disconnected, 1));
  // A packet that still reaches the transport between links is lost with an error line.
  Bytes late = ScriptedHeadset::EncodePacket(5, 0, nullptr, 0);
  std::size_t failedWrites = Count("Send data failed, error -1");
  // kNoLink matches no client, so the write fails and adds exactly one "error -1" line.
  m_channel->TcpTransport().SendData(late.data(), late.size(), kNoLink);
  EXPECT_EQ(Count("Send data failed, error -1"), failedWrites + 1);
  // Still alive, and a new headset is served.
  auto& next = ConnectedHeadset();
  m_channel->SendData(8, 0, 0, "x", 1);
  EXPECT_TRUE(next.Expect(8, 5s));
}

TEST_F(TcpChannelTest, OwnerHearsEveryPacketBeforeTheDisconnect) {
  auto& headset = ConnectedHeadset();
  // Slows each packet handed to the owner, so the close arrives while many of the 200 are still
  // being delivered.
  m_owner.packetDelayMs = 1;
  Bytes stream;
  for (int i = 0; i < 200; ++i) {
    // Each payload is the four bytes of i itself, and i is also the data type the order check
    // reads.
    Bytes p = ScriptedHeadset::EncodePacket(i, 0, &i, sizeof i);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  ASSERT_TRUE(headset.SendRaw(stream));
  headset.Close();
  ASSERT_TRUE(m_owner.WaitFor(Kind::Disconnected, 1));
  auto events = m_owner.Events();
  std::vector<std::int32_t> types;
  bool afterDisconnect = false;
  for (auto& e : events) {
    if (e.kind == Kind::Disconnected) afterDisconnect = true;
    if (e.kind == Kind::Packet) {
      EXPECT_FALSE(afterDisconnect);
      types.push_back(e.dataType);
    }
  }
  ASSERT_EQ(types.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(types[i], i);
}

TEST_F(TcpChannelTest, ClientWaitingInTheBacklogIsServedWhenTheFirstLeaves) {
  auto& first = ConnectedHeadset();
  auto& second = NewHeadset();
  ASSERT_TRUE(second.Connect(m_channel->TcpPort()));
  ASSERT_TRUE(second.Send(42, 0, "waiting"));
  // Goes only to the first client; the waiting one must receive nothing, as PendingPackets
  // confirms below.
  m_channel->SendData(9, 0, 0, "for first", 9);
  EXPECT_TRUE(first.Expect(9, 5s));
  std::this_thread::sleep_for(200ms);
  // The second client's packet sits unread while it waits in the listen backlog.
  EXPECT_EQ(m_owner.CountOf(Kind::Packet), 0u);
  EXPECT_EQ(second.PendingPackets(), 0u);

  first.Close();
  ASSERT_TRUE(m_owner.WaitFor(Kind::Connected, 2));
  // The packet sent before the second client was accepted is delivered once it is served.
  ASSERT_TRUE(m_owner.WaitFor(Kind::Packet, 1));
  EXPECT_EQ(m_owner.Packets().at(0).dataType, 42);
  m_channel->SendData(9, 0, 0, "for second", 10);
  auto reply = second.Expect(9, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Text(), "for second");
}

TEST_F(TcpChannelTest, OwnerCanDropItsClientAndTheNextOneIsServed) {
  auto& first = ConnectedHeadset();
  m_channel->CloseTcpClient();
  EXPECT_TRUE(first.WaitClosed(5s));
  ASSERT_TRUE(m_owner.WaitFor(Kind::Disconnected, 1));
  ASSERT_TRUE(WaitUntil([&] { return m_channel->CurrentConnectionType() == ConnectionTypes::NONE; }));
  EXPECT_TRUE(Logged("Close the TCP client on the owner's request"));

  // Dropping when nobody is served changes nothing.
  m_channel->CloseTcpClient();
  auto& next = ConnectedHeadset();
  EXPECT_TRUE(next.IsConnected());
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::TCP);
}

TEST_F(TcpChannelTest, ClientIsClosedWhileTheUsbTransportOwnsTheChannel) {
  // While USB holds the channel, a TCP client is accepted and then closed with no Connected or
  // Disconnected event.
  ASSERT_TRUE(m_usb->Claim());
  auto& refused = NewHeadset();
  ASSERT_TRUE(refused.Connect(m_channel->TcpPort()));
  EXPECT_TRUE(refused.WaitClosed(5s));
  // The wait uses this line, seen exactly once, to know the refusal has run through.
  ASSERT_TRUE(WaitUntil([&] { return Count("Enable broadcast response") == 1; }));
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::USB);
  EXPECT_TRUE(Logged("Current connection is USB"));
  EXPECT_EQ(m_owner.CountOf(Kind::Connected), 0u);
  EXPECT_EQ(m_owner.CountOf(Kind::Disconnected), 0u);
  EXPECT_EQ(m_channel->TcpPeerAddress(), "");

  ASSERT_TRUE(m_usb->Release());
  auto& next = ConnectedHeadset();
  EXPECT_TRUE(next.IsConnected());
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::TCP);
}

TEST_F(TcpChannelTest, AdmissionCheckRefusesBeforeTheClaim) {
  // The channel is rebuilt so that MakeChannel picks up the admission callback set below.
  m_channel->Stop();
  std::mutex mutex;
  std::vector<std::string> asked;
  bool admit = false;
  m_admission = [&](const std::string& peer) {
    // The callback can run on a channel thread, so the list it fills and the admit flag are
    // guarded by the mutex.
    std::lock_guard lock(mutex);
    asked.push_back(peer);
    return admit;
  };
  MakeChannel();

  auto& refused = NewHeadset();
  ASSERT_TRUE(refused.Connect(m_channel->TcpPort()));
  EXPECT_TRUE(refused.WaitClosed(5s));
  ASSERT_TRUE(WaitUntil([&] { return Logged("Connection from 127.0.0.1 refused by the admission check"); }));
  EXPECT_EQ(m_owner.Events().size(), 0u) << "no claim, no type change, no link report";
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::NONE);

  {
    std::lock_guard lock(mutex);
    admit = true;
  }
  ConnectedHeadset();
  std::lock_guard lock(mutex);
  // Two entries: the refused peer and the admitted one, both from loopback.
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

// With no descriptor left every accept fails; the listener must come back once one is free.
// Nothing here may need a descriptor while the table is full (the sanitizers' own checks do), so
// the test only sleeps until it is released again.
TEST_F(TcpChannelTest, ListenerRecoversFromFailedAccepts) {
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(m_channel->TcpPort());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // A low cap of at most 512 lets the dup loop use up every descriptor quickly.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);

  // The kernel completes the handshake into the backlog even though the listener cannot accept for
  // lack of a descriptor.
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server);
  std::this_thread::sleep_for(300ms);

  // The descriptors are freed and the limit restored before any assertion, so that an early return
  // cannot leave the table full.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  EXPECT_GE(Count("Wait for new connection failed"), 1u);
  EXPECT_TRUE(m_owner.WaitFor(Kind::Connected, 1));
  ::close(client);
  EXPECT_TRUE(m_owner.WaitFor(Kind::Disconnected, 1));
}

// Ports already taken: the channel says so once and does not spin on a listener it does not have.
TEST_F(TcpChannelTest, ChannelWhosePortsAreTakenLogsOnceAndStaysQuiet) {
  TransferCenter::Options options;
  options.bindAddress = "127.0.0.1";
  options.serverName = [] { return std::optional<std::string>("x"); };
  // Asks for the same UDP and TCP ports as m_channel, so both binds fail.
  TransferCenter second(4, m_channel->UdpPort(), m_channel->TcpPort(), Submodules::UlmoHub, "Second", std::move(options));
  second.StartConnection([](bool, ConnectionTypes) {},
                         [](std::int32_t, std::int32_t, const std::uint8_t*, std::int32_t, ConnectionTypes) {});
  std::this_thread::sleep_for(200ms);
  second.Stop();
  EXPECT_EQ(Count("Tcp Socket create failed"), 1u);
  // The "]:" prefix leaves out the "Tcp Socket create failed" line, so this counts only the other
  // socket's failure.
  EXPECT_EQ(LinesEndingWith("]:Socket create failed").size(), 1u);
  EXPECT_EQ(Count("Wait for new connection failed"), 1u);
  // TcpPort still reports the port that was asked for, even though nothing listens on it for this
  // channel.
  EXPECT_EQ(second.TcpPort(), m_channel->TcpPort());
}

TEST(TcpChannelLifecycle, ChannelsStartAndStopRepeatedlyWithClientsAttached) {
  for (int round = 0; round < 20; ++round) {
    TransferCenter::Options options;
    options.bindAddress = "127.0.0.1";
    options.serverName = [] { return std::optional<std::string>("x"); };
    // Ports of 0 are given here; TcpPort() then reports the port the headset connects to.
    TransferCenter channel(3, 0, 0, Submodules::UlmoDesk, "UlmoDeskMac", std::move(options));
    std::atomic<int> connected{0};
    channel.StartConnection([&](bool up, ConnectionTypes) { connected += up; },
                            [](std::int32_t, std::int32_t, const std::uint8_t*, std::int32_t, ConnectionTypes) {});
    ScriptedHeadset headset;
    ASSERT_TRUE(headset.Connect(channel.TcpPort()));
    // Even rounds wait up to 100 × 5 ms for the link and send a packet; odd rounds stop right
    // after connecting, possibly before the accept.
    if (round % 2 == 0) {
      for (int i = 0; i < 100 && connected == 0; ++i) std::this_thread::sleep_for(5ms);
      channel.SendData(1, 0, 0, "x", 1);
    }
    channel.Stop();
    // In both cases Stop must close the client's socket.
    EXPECT_TRUE(headset.WaitClosed(5s));
  }
}

}  // namespace
}  // namespace ulmo::testing
