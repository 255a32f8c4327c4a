#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "transport/tcp/TcpSockets.h"

namespace ulmo {
namespace {

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) if (f >= 0) ::close(f);
  }
  int fd[2] = {-1, -1};
};

// Reads until `total` bytes (or the end) have arrived, a few KiB per call.
std::thread ReadInSmallPieces(int fd, std::size_t total, std::vector<std::uint8_t>& received) {
  return std::thread([fd, total, &received] {
    std::vector<std::uint8_t> chunk(3000);
    while (received.size() < total) {
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
  });
}

// A non-blocking socket with a tiny buffer takes a few KiB per call: WriteSocket must keep going
// until the whole packet is out, in order.
TEST(WriteSocket, WritesEverythingThroughASmallNonBlockingBuffer) {
  SocketPair pair;
  int small = 4096;
  ::setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(pair.fd[0], F_SETFL, ::fcntl(pair.fd[0], F_GETFL) | O_NONBLOCK);
  std::vector<std::uint8_t> data(8 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));

  std::vector<std::uint8_t> received;
  std::thread reader = ReadInSmallPieces(pair.fd[1], data.size(), received);
  EXPECT_EQ(WriteSocket(pair.fd[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  reader.join();
  EXPECT_TRUE(received == data);
}

// Thousands of buffers (more than one gathered call takes), empty ones among them, through a small
// buffer that cuts every call short somewhere inside a buffer: the bytes arrive whole and in order.
TEST(WriteSocket, GatheredBuffersArriveWholeAndInOrderThroughASmallBuffer) {
  SocketPair pair;
  int small = 4096;
  ::setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(pair.fd[0], F_SETFL, ::fcntl(pair.fd[0], F_GETFL) | O_NONBLOCK);
  std::vector<std::vector<std::uint8_t>> parts;
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::size_t size = i % 97 == 0 ? 0 : i == 1500 ? 1024 * 1024 : 1 + (i * 37) % 200;
    parts.emplace_back(size);
    for (auto& b : parts.back()) {
      b = static_cast<std::uint8_t>(expected.size() * 13 + i);
      expected.push_back(b);
    }
  }
  std::vector<iovec> buffers;
  for (auto& p : parts) buffers.push_back({p.data(), p.size()});

  std::vector<std::uint8_t> received;
  std::thread reader = ReadInSmallPieces(pair.fd[1], expected.size(), received);
  EXPECT_EQ(WriteSocketGather(pair.fd[0], buffers.data(), buffers.size(), std::chrono::milliseconds(5000)),
            static_cast<ssize_t>(expected.size()));
  reader.join();
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(WriteSocketGather(pair.fd[0], buffers.data(), 0), 0);
}

// With the default SIGPIPE disposition a plain write to a closed peer would end this process.
TEST(WriteSocket, ClosedPeerGivesAnErrorNotASignal) {
  SocketPair pair;
  ::close(pair.fd[1]);
  pair.fd[1] = -1;
  std::vector<std::uint8_t> data(1024, 1);
  EXPECT_EQ(WriteSocket(pair.fd[0], data.data(), data.size()), -1);
  EXPECT_EQ(WriteSocket(pair.fd[0], data.data(), data.size()), -1);
}

// A peer that takes nothing more ends the write after the stall time-out; one that keeps taking
// bytes, however slowly, is waited for.
TEST(WriteSocket, GivesUpOnlyWhenNothingMovesForTheStallTimeout) {
  using namespace std::chrono_literals;
  std::vector<std::uint8_t> data(256 * 1024, 5);
  {
    SocketPair pair;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WriteSocket(pair.fd[0], data.data(), data.size() * 8, 100ms), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  }
  SocketPair pair;
  int small = 4096;
  ::setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::size_t received = 0;
  std::thread slowReader([&] {
    std::vector<std::uint8_t> chunk(16 * 1024);
    while (received < data.size()) {
      std::this_thread::sleep_for(5ms);
      ssize_t n = ::recv(pair.fd[1], chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
  });
  EXPECT_EQ(WriteSocket(pair.fd[0], data.data(), data.size(), 500ms), static_cast<ssize_t>(data.size()));
  slowReader.join();
  EXPECT_EQ(received, data.size());
}

TEST(WriteSocket, NoSocketIsMinusOne) {
  std::uint8_t byte = 0;
  EXPECT_EQ(WriteSocket(-1, &byte, 1), -1);
}

// A signal handler installed without SA_RESTART makes a blocked socket call fail with EINTR (the
// application installs none, but a library or a debugger may). The calls must resume, not report
// the interruption as a failed link.
class InterruptedSocketCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = [](int) { ++s_signals; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &m_saved), 0);
  }
  void TearDown() override { ::sigaction(SIGUSR1, &m_saved, nullptr); }

  // Signals the thread every few milliseconds for a while, so it is hit while blocked.
  static void Pester(std::thread& thread) {
    int before = s_signals;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::pthread_kill(thread.native_handle(), SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(s_signals.load(), before);
  }

  static inline std::atomic<int> s_signals{0};
  struct sigaction m_saved {};
};

TEST_F(InterruptedSocketCalls, ReceiveWaitsOnForTheData) {
  SocketPair pair;
  std::promise<ssize_t> result;
  std::thread receiver([&] {
    char buffer[16];
    result.set_value(RecvWithTimeout(pair.fd[1], buffer, sizeof buffer, 0));
  });
  Pester(receiver);
  ASSERT_EQ(::send(pair.fd[0], "abc", 3, 0), 3);
  receiver.join();
  EXPECT_EQ(result.get_future().get(), 3);
}

// Interrupted while the peer's buffer is full: the rest of the packet still goes out, in order.
TEST_F(InterruptedSocketCalls, WriteCarriesOnAfterInterruptions) {
  SocketPair pair;
  std::vector<std::uint8_t> data(2 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 12));
  std::promise<ssize_t> result;
  std::thread writer([&] {
    result.set_value(WriteSocket(pair.fd[0], data.data(), data.size()));
    ::shutdown(pair.fd[0], SHUT_WR);  // ends the reading below also when the write gave up early
  });
  Pester(writer);
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> chunk(65536);
  while (received.size() < data.size()) {
    ssize_t n = ::recv(pair.fd[1], chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
  }
  writer.join();
  EXPECT_EQ(result.get_future().get(), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(received == data);
}

TEST_F(InterruptedSocketCalls, AcceptWaitsOnForTheClient) {
  int listener = CreateTcpListenSocket(0, "127.0.0.1");
  ASSERT_GE(listener, 0);
  std::promise<int> accepted;
  std::thread waiter([&] { accepted.set_value(AcceptWithTimeout(listener, 0, nullptr, nullptr)); });
  Pester(waiter);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(LocalPort(listener));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  waiter.join();
  int fd = accepted.get_future().get();
  EXPECT_GE(fd, 0);
  CloseTcpSocket(fd);
  ::close(client);
  CloseTcpSocket(listener);
}

TEST(TcpListenSocket, BadBindAddressGivesNoSocket) {
  EXPECT_EQ(CreateTcpListenSocket(0, "not-an-address"), -1);
  int fd = CreateTcpListenSocket(0, "127.0.0.1");
  ASSERT_GE(fd, 0);
  CloseTcpSocket(fd);
}

}  // namespace
}  // namespace ulmo
