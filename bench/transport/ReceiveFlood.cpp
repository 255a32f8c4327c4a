// A flood of small packets from one client against an owner that takes a while per packet (the
// hub answering keyless logins): how much memory the hub holds while it works through them, and
// how long the sender is held back. The sender writes from this process over loopback in 64 KiB
// pieces built on the fly, so the process's peak memory is the hub's.
//
// Usage: bench_transport_flood [packets] [owner microseconds per packet] [receive bound in bytes]
//        (defaults 1000000, 2 and the channel's own bound; a huge bound shows the unbounded case)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transport/TransferCenter.h"
#include "transport/TransferHeader.h"
#include "transport/tcp/TCPTransferModuleSocketImpl.h"
#include "transport/tcp/TcpSockets.h"

namespace {

using Clock = std::chrono::steady_clock;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  long packets = argc > 1 ? std::atol(argv[1]) : 1000000;
  long ownerMicros = argc > 2 ? std::atol(argv[2]) : 2;

  ulmo::TransferCenter::Options options;
  options.bindAddress = "127.0.0.1";
  options.serverName = [] { return std::optional<std::string>("bench"); };
  if (argc > 3) options.tcpLink.receiveQueueLimit = std::strtoull(argv[3], nullptr, 10);
  std::size_t bound = options.tcpLink.receiveQueueLimit;
  ulmo::TransferCenter channel(4, 0, 0, ulmo::Submodules::UlmoHub, "UlmoHubMac", std::move(options));
  std::atomic<long> delivered{0};
  channel.StartConnection([](bool, ulmo::ConnectionTypes) {},
                          [&](std::int32_t, std::int32_t, const std::uint8_t*, std::int32_t, ulmo::ConnectionTypes) {
                            auto until = Clock::now() + std::chrono::microseconds(ownerMicros);
                            while (Clock::now() < until) {
                            }
                            ++delivered;
                          });

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(channel.TcpPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  while (channel.CurrentConnectionType() != ulmo::ConnectionTypes::TCP) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  long rssBefore = StatusKiB("VmRSS");

  const char login[] = "{\"CmdKey\":\"Login\",\"Key\":\"\"}";
  std::vector<std::uint8_t> one(ulmo::kTransferHeaderSize + sizeof login - 1);
  ulmo::EncodeTransferHeader(ulmo::MakeTransferHeader(101, 0, 0, sizeof login - 1), one.data());
  std::memcpy(one.data() + ulmo::kTransferHeaderSize, login, sizeof login - 1);
  std::vector<std::uint8_t> piece;
  long perPiece = 65536 / static_cast<long>(one.size());
  for (long i = 0; i < perPiece; ++i) piece.insert(piece.end(), one.begin(), one.end());

  auto start = Clock::now();
  for (long sent = 0; sent < packets; sent += perPiece) {
    std::size_t n = static_cast<std::size_t>(std::min(perPiece, packets - sent)) * one.size();
    if (ulmo::WriteSocket(client, piece.data(), n) < 0) {
      std::perror("write");
      return 1;
    }
  }
  auto written = Clock::now();
  while (delivered < packets) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto done = Clock::now();

  std::printf("%ld packets of %zu bytes (%.1f MB), owner %ld us per packet, receive bound %zu bytes\n", packets,
              one.size(), static_cast<double>(packets) * static_cast<double>(one.size()) / 1e6, ownerMicros, bound);
  std::printf("sender finished after %.2f s, owner after %.2f s\n",
              std::chrono::duration<double>(written - start).count(), std::chrono::duration<double>(done - start).count());
  std::printf("peak received bytes waiting for the owner: %zu\n", channel.TcpSocketTransport()->ReceiveQueuedPeak());
  std::printf("resident memory before the flood %ld KiB, peak %ld KiB\n", rssBefore, StatusKiB("VmHWM"));
  ::close(client);
  channel.Stop();
  return 0;
}
