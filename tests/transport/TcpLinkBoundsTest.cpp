// The TCP link under attack and fault: a flood against a stuck owner, a peer that stops reading, a
// packet left over from a client that left, and a peer that vanishes (keep-alive).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/transport/ChannelFixture.h"
#include "transport/TransferHeader.h"
#include "transport/tcp/TCPTransferModuleSocketImpl.h"

namespace ulmo::testing {
namespace {

using Kind = OwnerEvent::Kind;
using Bytes = std::vector<std::uint8_t>;

class TcpLinkBoundsTest : public ChannelTest {
 protected:
  void Remake() {
    m_channel->Stop();
    MakeChannel();
  }
  TCPTransferModuleSocketImpl& Tcp() { return *m_channel->TcpSocketTransport(); }
};

// A plain client that connects and never reads, with a small receive window.
class SilentClient {
 public:
  explicit SilentClient(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~SilentClient() { ::close(m_fd); }
  bool Connected() const { return m_connected; }

 private:
  int m_fd = -1;
  bool m_connected = false;
};

// A million small logins in a burst used to pile up in memory behind a slow owner. Now the
// transport stops reading at the bound, the sender is held back by TCP, and nothing is lost.
TEST_F(TcpLinkBoundsTest, FloodMeetsBackPressureWithBoundedMemory) {
  constexpr std::size_t kLimit = 256 * 1024;
  constexpr std::size_t kOneBatch = 256 * 1024;  // what a single receive can add on top of the bound
  m_tcpLink.receiveQueueLimit = kLimit;
  Remake();
  auto& headset = ConnectedHeadset();
  m_owner.Hold();

  constexpr int kPackets = 8192;
  Bytes payload(4096, 0x33);
  Bytes flood;
  flood.reserve(kPackets * (payload.size() + kTransferHeaderSize));
  for (int i = 0; i < kPackets; ++i) {
    Bytes p = ScriptedHeadset::EncodePacket(i, 0, payload.data(), payload.size());
    flood.insert(flood.end(), p.begin(), p.end());
  }
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    headset.SendRaw(flood);
    sent = true;
  });

  ASSERT_TRUE(WaitUntil([&] { return Logged("Receive paused, "); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(sent) << "32 MiB went out although the hub stopped reading";
  EXPECT_LE(Tcp().ReceiveQueuedBytes(), kLimit + kOneBatch);

  m_owner.Unhold();
  sender.join();
  ASSERT_TRUE(m_owner.WaitFor(Kind::Packet, kPackets, 20s));
  EXPECT_LE(Tcp().ReceiveQueuedPeak(), kLimit + kOneBatch);
  EXPECT_EQ(Count("Receive paused, "), 1u);
  auto packets = m_owner.Packets();
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(packets[i].dataType, i);
  EXPECT_TRUE(WaitUntil([&] { return Tcp().ReceiveQueuedBytes() == 0; }));
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::TCP);
}

// A stuck owner must not keep the link alive once it has been closed: the receive thread waiting
// for room notices and the link ends as usual.
TEST_F(TcpLinkBoundsTest, LinkPausedForTheOwnerStillEndsWhenClosed) {
  m_tcpLink.receiveQueueLimit = 64 * 1024;
  Remake();
  auto& headset = ConnectedHeadset();
  m_owner.Hold();
  Bytes payload(60000, 1);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(headset.Send(1, 0, payload.data(), payload.size()));
  ASSERT_TRUE(WaitUntil([&] { return Logged("Receive paused, "); }));
  m_channel->CloseTcpClient();
  EXPECT_TRUE(headset.WaitClosed(5s));
  m_owner.Unhold();
  ASSERT_TRUE(m_owner.WaitFor(Kind::Disconnected, 1));
}

// The peer's window closes and stays closed: the writer gives up after the send time-out and the
// link is dropped, while the queue in front of it stays within its bound and reports congestion.
TEST_F(TcpLinkBoundsTest, PeerThatStopsReadingIsDroppedAfterTheSendTimeout) {
  m_tcpLink.sendTimeout = 300ms;
  m_sendQueue = {1024 * 1024, 256 * 1024};
  Remake();
  SilentClient silent(m_channel->TcpPort());
  ASSERT_TRUE(silent.Connected());
  ASSERT_TRUE(m_owner.WaitFor(Kind::Connected, 1));

  // An encoder producing frames until the link goes: the kernel's buffers fill first, then the queue.
  Bytes frame(64 * 1024, 0x77);
  bool sawCongestion = false;
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (m_owner.CountOf(Kind::Disconnected) == 0 && std::chrono::steady_clock::now() < giveUp) {
    m_channel->SendData(5, 0, 1, frame.data(), static_cast<std::int32_t>(frame.size()));
    sawCongestion = sawCongestion || m_channel->IsSendCongested();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(m_owner.CountOf(Kind::Disconnected), 1u);
  EXPECT_TRUE(sawCongestion);
  m_channel->DrainSendQueue();

  EXPECT_LE(m_channel->SendQueuedPeak(), 1024u * 1024u);
  EXPECT_EQ(m_channel->SendQueuedBytes(), 0u);
  EXPECT_FALSE(m_channel->IsSendCongested());
  EXPECT_EQ(Count("Send data timed out after 300 ms, the link is dropped"), 1u);
  EXPECT_EQ(Count("Send queue full at "), 1u);
  EXPECT_EQ(Count("Send data failed, error"), 0u) << "the broken link was logged once, as the time-out";
  ASSERT_TRUE(WaitUntil([&] { return m_channel->CurrentConnectionType() == ConnectionTypes::NONE; }));

  auto& next = ConnectedHeadset();
  m_channel->SendData(8, 0, 0, "next", 4);
  auto packet = next.Expect(8, 5s);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->Text(), "next");
}

// A login answer (carrying the pairing key) still on its way to a client that left must not be
// written to the client that connected after it.
TEST_F(TcpLinkBoundsTest, PacketForAClientThatLeftNeverReachesTheNextClient) {
  auto& first = ConnectedHeadset();
  LinkId firstLink = m_channel->CurrentLink();
  ASSERT_NE(firstLink, kNoLink);
  first.Close();
  ASSERT_TRUE(m_owner.WaitFor(Kind::Disconnected, 1));
  ASSERT_TRUE(WaitUntil([&] { return m_channel->CurrentConnectionType() == ConnectionTypes::NONE; }));

  auto& next = ConnectedHeadset();
  EXPECT_NE(m_channel->CurrentLink(), firstLink);
  Bytes answer = ScriptedHeadset::EncodePacket(1002, 0, "{\"Key\":\"secret\"}", 16);
  // The send worker picked the transport for the first client, then the second one took its place.
  m_channel->TcpTransport().SendData(answer.data(), answer.size(), firstLink);
  m_channel->SendData(9, 0, 0, "for next", 8);
  auto packet = next.Next(5s);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->dataType, 9);
  EXPECT_EQ(next.PendingPackets(), 0u);
}

// An owner may answer the moment the channel is claimed, before the transport has put the new
// client's socket in place: the answer still reaches that client.
TEST_F(TcpLinkBoundsTest, PacketSentAsTheClaimIsMadeReachesTheNewClient) {
  TransferCenter* channel = m_channel.get();
  m_channel->SetConnectionTypeCallback([channel](ConnectionTypes type) {
    if (type == ConnectionTypes::TCP) channel->SendData(3, 0, 0, "claimed", 7);
  });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto& headset = NewHeadset();
    ASSERT_TRUE(headset.Connect(m_channel->TcpPort()));
    auto packet = headset.Expect(3, 5s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->Text(), "claimed");
    headset.Close();
    ASSERT_TRUE(m_owner.WaitFor(Kind::Disconnected, static_cast<std::size_t>(round + 1)));
  }
  EXPECT_EQ(Count("Send data failed"), 0u);
}

// Both channels turn keep-alive on for every client, with the short intervals by default and with
// whatever the channel was given otherwise.
TEST(TcpKeepAlive, SetOnEveryAcceptedSocketOfBothChannels) {
  struct Row {
    ChannelParameters channel;
    TcpLinkSettings link;
    int idle, interval, count, userTimeoutMs;
  };
  TcpLinkSettings quick;
  quick.keepAlive = {std::chrono::seconds(1), std::chrono::seconds(2), 4, std::chrono::milliseconds(7000)};
  // By default a vanished peer is noticed within about half a minute: 10 s idle, then 3 probes 5 s
  // apart, and unacknowledged data gives up after 25 s.
  const Row rows[] = {{kHubChannel, {}, 10, 5, 3, 25000},
                      {kDeskChannel, {}, 10, 5, 3, 25000},
                      {kHubChannel, quick, 1, 2, 4, 7000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.channel.name);
    TransferCenter::Options options;
    options.bindAddress = "127.0.0.1";
    options.serverName = [] { return std::optional<std::string>("x"); };
    options.tcpLink = row.link;
    TransferCenter channel(row.channel.usbInterface, 0, 0, row.channel.submodule, row.channel.name,
                           std::move(options));
    std::atomic<bool> up{false};
    channel.StartConnection([&](bool connected, ConnectionTypes) { up = connected; },
                            [](std::int32_t, std::int32_t, const std::uint8_t*, std::int32_t, ConnectionTypes) {});
    ScriptedHeadset headset;
    ASSERT_TRUE(headset.Connect(channel.TcpPort()));
    ASSERT_TRUE(WaitUntil([&] { return up.load(); }));
    int fd = channel.TcpSocketTransport()->TcpDataSocket();
    ASSERT_GE(fd, 0);

    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), row.idle);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), row.interval);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), row.count);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), row.userTimeoutMs);
    channel.Stop();
  }
}

}  // namespace
}  // namespace ulmo::testing
