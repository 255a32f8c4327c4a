// Throughput of TransferCenter over loopback TCP beside a plain socket writer of the same packets.
// Both feed the same kind of reader, which counts bytes until the whole run has arrived; the plain
// writer sends one prebuilt packet again and again, so the ratio is what the channel's framing
// copy, queue and transport cost on top of the bare socket. The channel's sender waits while the
// channel reports congestion, as a sender that may not drop packets must.
//
// Usage: bench_transport [rounds]   (default 3; the best round of each is printed)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "transport/TransferCenter.h"
#include "transport/TransferHeader.h"
#include "transport/tcp/TcpSockets.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  std::size_t payload;
  std::size_t packets;
};

int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Reads until `total` bytes have arrived and gives the time the last one came.
Clock::time_point Drain(int fd, std::size_t total) {
  std::vector<char> buffer(1 << 20);
  std::size_t got = 0;
  while (got < total) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      std::fprintf(stderr, "reader: link ended after %zu of %zu bytes\n", got, total);
      std::exit(1);
    }
    got += static_cast<std::size_t>(n);
  }
  return Clock::now();
}

double RunTransferCenter(const Case& c) {
  ulmo::TransferCenter::Options options;
  options.bindAddress = "127.0.0.1";
  options.serverName = [] { return std::optional<std::string>("bench"); };
  ulmo::TransferCenter channel(4, 0, 0, ulmo::Submodules::UlmoHub, "UlmoHubMac", std::move(options));
  channel.StartConnection([](bool, ulmo::ConnectionTypes) {},
                          [](std::int32_t, std::int32_t, const std::uint8_t*, std::int32_t, ulmo::ConnectionTypes) {});
  int reader = ConnectLoopback(channel.TcpPort());
  while (channel.CurrentConnectionType() != ulmo::ConnectionTypes::TCP) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<std::uint8_t> payload(c.payload, 0x5A);
  std::size_t total = c.packets * (ulmo::kTransferHeaderSize + c.payload);
  Clock::time_point end;
  std::thread drain([&] { end = Drain(reader, total); });
  auto start = Clock::now();
  for (std::size_t i = 0; i < c.packets; ++i) {
    // The send queue is bounded: a sender that must not lose packets waits while it is congested.
    while (channel.IsSendCongested()) std::this_thread::yield();
    channel.SendData(5, 0, 1, payload.data(), static_cast<std::int32_t>(payload.size()));
  }
  drain.join();
  ::close(reader);
  channel.Stop();
  return std::chrono::duration<double>(end - start).count();
}

double RunPlainWriter(const Case& c) {
  int listener = ulmo::CreateTcpListenSocket(0, "127.0.0.1");
  int reader = ConnectLoopback(ulmo::LocalPort(listener));
  int writer = ulmo::AcceptWithTimeout(listener, 5, nullptr, nullptr);  // with TCP_NODELAY, as the channel's

  std::vector<std::uint8_t> packet(ulmo::kTransferHeaderSize + c.payload, 0x5A);
  ulmo::EncodeTransferHeader(ulmo::MakeTransferHeader(5, 0, 1, static_cast<std::int32_t>(c.payload)), packet.data());
  std::size_t total = c.packets * packet.size();
  Clock::time_point end;
  std::thread drain([&] { end = Drain(reader, total); });
  auto start = Clock::now();
  for (std::size_t i = 0; i < c.packets; ++i) {
    if (ulmo::WriteSocket(writer, packet.data(), packet.size()) < 0) {
      std::perror("write");
      std::exit(1);
    }
  }
  drain.join();
  ::close(writer);
  ::close(reader);
  ::close(listener);
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const Case cases[] = {{64, 400000}, {4096, 40000}, {256 * 1024, 2400}};
  std::printf("%-10s %10s | %14s %12s | %14s %12s | %6s\n", "payload", "packets", "channel pkt/s", "channel MB/s",
              "plain pkt/s", "plain MB/s", "ratio");
  for (const auto& c : cases) {
    double channel = 1e300, plain = 1e300;
    for (int r = 0; r < rounds; ++r) {
      channel = std::min(channel, RunTransferCenter(c));
      plain = std::min(plain, RunPlainWriter(c));
    }
    double megabytes = static_cast<double>(c.packets * c.payload) / 1e6;
    std::printf("%-10zu %10zu | %14.0f %12.1f | %14.0f %12.1f | %6.2f  target >= 0.90 %s\n", c.payload, c.packets,
                static_cast<double>(c.packets) / channel, megabytes / channel, static_cast<double>(c.packets) / plain,
                megabytes / plain, plain / channel, plain / channel >= 0.9 ? "met" : "NOT MET");
  }
  std::printf("MB/s counts payload bytes (1 MB = 10^6 bytes); ratio = channel throughput / plain throughput.\n");
  return 0;
}
