#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/transport/ChannelFixture.h"

namespace ulmo::testing {
namespace {

using Kind = OwnerEvent::Kind;

std::uint16_t FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class UdpDiscoveryTest : public ChannelTest {
 protected:
  std::string ExpectedReply(const std::string& escapedName) const {
    return "{ \"ServerName\" :\"" + escapedName + "\",\"TCP\" : " + std::to_string(m_channel->TcpPort()) + " }";
  }
  DiscoverOptions Quick(std::string message = "hello") const {
    DiscoverOptions options;
    options.message = std::move(message);
    options.timeout = 300ms;
    return options;
  }

  // Outlives the channel, which TearDown stops.
  ManualClock m_clock;
};

TEST_F(UdpDiscoveryTest, AnswersWithTheDefaultNameAndTheBoundTcpPortAndLogsTheSender) {
  std::uint16_t from = FreeUdpPort();
  DiscoverOptions options;
  options.fromPort = from;
  auto reply = ScriptedHeadset::Discover(m_channel->UdpPort(), options);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, ExpectedReply("ULMO Hub Mac"));
  EXPECT_TRUE(Logged("Received broadcast message hello from port " + std::to_string(from)));
  EXPECT_TRUE(Logged("Set broadcast response " + std::to_string(m_channel->TcpPort())));
}

TEST_F(UdpDiscoveryTest, NamesWithQuotesBackslashesAndLineFeedsArriveAsValidJson) {
  for (std::string name : {"Bob's \"Mac\"", "C:\\Users\\me", "line one\nline two", "\xE5\x8F\xB0\xE5\xBC\x8F"}) {
    SCOPED_TRACE(name);
    SetServerName(name);
    auto answer = ScriptedHeadset::DiscoverServer(m_channel->UdpPort());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->serverName, name);
    EXPECT_EQ(answer->tcpPort, m_channel->TcpPort());
  }
}

TEST_F(UdpDiscoveryTest, EmptyDatagramIsNeitherAnsweredNorLogged) {
  EXPECT_FALSE(ScriptedHeadset::Discover(m_channel->UdpPort(), Quick("")));
  EXPECT_FALSE(Logged("Received broadcast message"));
  EXPECT_TRUE(ScriptedHeadset::Discover(m_channel->UdpPort(), Quick("x")).has_value());
}

TEST_F(UdpDiscoveryTest, SilentWhileATcpClientIsConnected) {
  auto& headset = ConnectedHeadset();
  EXPECT_FALSE(ScriptedHeadset::Discover(m_channel->UdpPort(), Quick("while connected")));
  ASSERT_TRUE(WaitUntil([&] { return Logged("Received broadcast message while connected"); }));

  headset.Close();
  ASSERT_TRUE(m_owner.WaitFor(Kind::Disconnected, 1));
  ASSERT_TRUE(WaitUntil([&] { return Logged("Enable broadcast response"); }));
  EXPECT_TRUE(ScriptedHeadset::Discover(m_channel->UdpPort(), Quick("after")).has_value());
}

TEST_F(UdpDiscoveryTest, LoggedDatagramTextIsCutAndCannotForgeLines) {
  std::string message = "evil\n2026-01-01 [E]: - forged" + std::string(1000, 'z');
  ASSERT_TRUE(ScriptedHeadset::Discover(m_channel->UdpPort(), Quick(message)));
  auto lines = Lines();
  std::string found;
  for (auto& line : lines) {
    if (line.find("Received broadcast message evil") != std::string::npos) found = line;
  }
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.find('\n'), std::string::npos);
  EXPECT_NE(found.find("..."), std::string::npos);
  EXPECT_LT(found.size(), 400u);
}

// A datagram socket bound to one loopback address, so a test can play several hosts.
class LoopbackHost {
 public:
  explicit LoopbackHost(const char* address) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &self.sin_addr);
    m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
  }
  ~LoopbackHost() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Bound() const { return m_bound; }
  void Send(std::uint16_t port, int times) const {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < times; ++i) ::sendto(m_fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  }
  // Replies that arrive until none has come for the wait.
  int CountReplies(std::chrono::milliseconds wait = 500ms) const {
    int replies = 0;
    char buffer[512];
    pollfd in{m_fd, POLLIN, 0};
    while (::poll(&in, 1, static_cast<int>(wait.count())) == 1 && ::recv(m_fd, buffer, sizeof buffer, 0) > 0) ++replies;
    return replies;
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
};

// Replies and their log lines follow a token bucket per sender; time is driven by hand here.
TEST_F(UdpDiscoveryTest, RepliesAreRateLimited) {
  m_channel->Stop();
  MakeChannel(&m_clock);
  LoopbackHost host("127.0.0.1");
  ASSERT_TRUE(host.Bound());

  host.Send(m_channel->UdpPort(), 25);
  EXPECT_EQ(host.CountReplies(), 4);
  EXPECT_EQ(Count("Received broadcast message ping"), 4u);

  m_clock.Advance(std::chrono::seconds(1));
  host.Send(m_channel->UdpPort(), 1);
  EXPECT_EQ(host.CountReplies(), 1);
  EXPECT_TRUE(Logged("Broadcast messages over the rate limit, not answered: 21"));
}

// One host sending far more than its share cannot hide the hub from a headset asking beside it.
TEST_F(UdpDiscoveryTest, HeadsetIsAnsweredWhileAnotherHostFloods) {
  m_channel->Stop();
  MakeChannel(&m_clock);  // never advanced: the flooder gets its burst and nothing more
  LoopbackHost flooder("127.0.0.2");
  LoopbackHost headset("127.0.0.3");
  ASSERT_TRUE(flooder.Bound() && headset.Bound());

  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) flooder.Send(m_channel->UdpPort(), 200);
  });
  // The socket's queue may be full of the flood when a probe arrives, so the headset asks again,
  // as a real one does.
  int answered = 0;
  for (int attempt = 0; attempt < 20 && answered == 0; ++attempt) {
    headset.Send(m_channel->UdpPort(), 1);
    answered = headset.CountReplies(200ms);
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(flooder.CountReplies(), 4);
}

// Many hosts flooding together, each below its own limit, cannot take the answers a headset needs.
TEST_F(UdpDiscoveryTest, HeadsetIsAnsweredWhileManyHostsFlood) {
  std::vector<std::unique_ptr<LoopbackHost>> flooders;
  for (int i = 0; i < 128; ++i) {
    flooders.push_back(std::make_unique<LoopbackHost>(("127.0.1." + std::to_string(i + 1)).c_str()));
    ASSERT_TRUE(flooders.back()->Bound());
  }
  LoopbackHost headset("127.0.0.3");
  ASSERT_TRUE(headset.Bound());
  const std::uint16_t port = m_channel->UdpPort();

  // 200 datagrams a second in all, spread over the 128 hosts.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; flooding; ++i) {
      flooders[i % flooders.size()]->Send(port, 1);
      next += 5ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(1s);  // the flood is under way before the headset asks
  int answered = 0;
  for (int ask = 0; ask < 6; ++ask) {
    auto started = std::chrono::steady_clock::now();
    headset.Send(port, 1);
    answered += headset.CountReplies(300ms) > 0 ? 1 : 0;
    std::this_thread::sleep_until(started + 500ms);
  }
  flooding = false;
  flood.join();
  EXPECT_GE(answered, 4);
}

}  // namespace
}  // namespace ulmo::testing
