#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
  std::thread reader([&] {
    std::vector<std::uint8_t> chunk(3000);
    while (received.size() < data.size()) {
      ssize_t n = ::recv(pair.fd[1], chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  EXPECT_EQ(WriteSocket(pair.fd[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  reader.join();
  EXPECT_TRUE(received == data);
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

TEST(WriteSocket, NoSocketIsMinusOne) {
  std::uint8_t byte = 0;
  EXPECT_EQ(WriteSocket(-1, &byte, 1), -1);
}

TEST(TcpListenSocket, BadBindAddressGivesNoSocket) {
  EXPECT_EQ(CreateTcpListenSocket(0, "not-an-address"), -1);
  int fd = CreateTcpListenSocket(0, "127.0.0.1");
  ASSERT_GE(fd, 0);
  CloseTcpSocket(fd);
}

}  // namespace
}  // namespace ulmo
