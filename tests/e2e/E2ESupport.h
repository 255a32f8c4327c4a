#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ScriptedHeadset.h"

namespace ulmo::test {

// A loopback port of the given kind that was free a moment ago.
inline std::uint16_t FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct HubPorts {
  std::uint16_t hubTcp = FreePort(SOCK_STREAM);
  std::uint16_t hubUdp = FreePort(SOCK_DGRAM);
  std::uint16_t deskTcp = FreePort(SOCK_STREAM);
  std::uint16_t deskUdp = FreePort(SOCK_DGRAM);

  // The variables that make the program serve these ports on loopback only.
  std::vector<std::string> Environment() const {
    return {
        "ULMO_BIND_ADDRESS=127.0.0.1",
        "ULMO_HUB_TCP_PORT=" + std::to_string(hubTcp),
        "ULMO_HUB_UDP_PORT=" + std::to_string(hubUdp),
        "ULMO_DESK_TCP_PORT=" + std::to_string(deskTcp),
        "ULMO_DESK_UDP_PORT=" + std::to_string(deskUdp),
    };
  }
};

// Connects once the program listens.
inline bool ConnectWhenListening(testing::ScriptedHeadset& headset, std::uint16_t port,
                                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (headset.Connect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Polls until the condition holds or the limit passes; the condition's last answer.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Asks until the answer has stayed the same for a few looks in a row (a window still being laid out
// or placed differs between them), for at most the limit; the last answer.
template <typename Measure>
auto SettledAnswer(Measure measure, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto last = measure();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int same = 0; same < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = measure();
    same = now == last ? same + 1 : 0;
    last = std::move(now);
  }
  return last;
}

// Every file below the folder, one text.
inline std::string ReadAllBelow(const std::filesystem::path& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

}  // namespace ulmo::test
