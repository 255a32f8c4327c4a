/*
 * The listener thread first waits out the refusing period in 20 ms steps, then calls listen and
 * accepts clients. For each client it opens a new connection to the target path and gives both
 * descriptors to a forwarding thread of their own. The listener and every forwarder check the one
 * stop flag and poll with a 100 ms timeout, so the destructor waits only briefly for each thread
 * it joins.
 */
#pragma once

// A session bus that is still starting: a unix socket at a path that refuses connections (bound,
// not listening) until a moment has passed, and then passes every connection on to a real bus,
// byte for byte. Stops and joins its threads with the object.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace ulmo::test {

class RefusingBusProxy {
 public:
  RefusingBusProxy(const std::filesystem::path& path, std::filesystem::path target, std::chrono::milliseconds refusing)
      : m_target(std::move(target)) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = Address(path);
    // Bound but not listening, so connection attempts are refused until Listen calls listen.
    m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // If socket or bind fails, no thread starts and Ok() reports false.
    if (m_ok) m_listener = std::thread([this, refusing] { Listen(refusing); });
  }
  // The listener is joined before the forwarders, because the listener is the only thread that
  // adds to m_forwards.
  ~RefusingBusProxy() {
    m_stop = true;
    if (m_listener.joinable()) m_listener.join();
    for (auto& forward : m_forwards) forward.join();
    if (m_fd >= 0) ::close(m_fd);
  }
  RefusingBusProxy(const RefusingBusProxy&) = delete;
  RefusingBusProxy& operator=(const RefusingBusProxy&) = delete;
  bool Ok() const { return m_ok; }

 private:
  static sockaddr_un Address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
  }

  void Listen(std::chrono::milliseconds refusing) {
    // Stop is checked every 20 ms, so destroying the proxy during the refusing period returns
    // promptly.
    for (auto until = std::chrono::steady_clock::now() + refusing; std::chrono::steady_clock::now() < until;) {
      if (m_stop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If listen fails the listener ends, and clients keep being refused.
    if (::listen(m_fd, 8) != 0) return;
    while (!m_stop) {
      pollfd waiting{m_fd, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address = Address(m_target);
      // When the real bus cannot be reached, the client is closed, so it sees the connection end.
      if (bus < 0 || ::connect(bus, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        if (bus >= 0) ::close(bus);
        continue;
      }
      m_forwards.emplace_back([this, client, bus] { Forward(client, bus); });
    }
  }

  void Forward(int client, int bus) {
    pollfd ends[2] = {{client, POLLIN, 0}, {bus, POLLIN, 0}};
    char buffer[4096];
    for (bool open = true; open && !m_stop;) {
      if (::poll(ends, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0) continue;
        ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
        // Copies each read to the other end. A read of 0 (peer closed), a read error or a short
        // write ends the forwarding in both directions.
        open = n > 0 && ::write(ends[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
      }
    }
    ::close(client);
    ::close(bus);
  }

  std::filesystem::path m_target;
  int m_fd = -1;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::thread m_listener;
  std::vector<std::thread> m_forwards;  // the listener's thread only, until it is joined
};

}  // namespace ulmo::test
