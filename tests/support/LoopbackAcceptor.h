#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ulmo::testing {

// A listening socket on 127.0.0.1 at a free port. Every accepted connection is served on a thread
// of its own by the given function, which owns the descriptor and closes it.
class LoopbackAcceptor {
 public:
  using Serve = std::function<void(int fd)>;

  explicit LoopbackAcceptor(Serve serve);
  ~LoopbackAcceptor() { Stop(); }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  // 0 when the socket could not be made.
  std::uint16_t Port() const { return m_port; }
  // Accepts no more and joins every thread; a server wakes its waiting connections first.
  void Stop();

  // A loopback port that nothing listens on.
  static std::uint16_t ClosedPort();

 private:
  void AcceptLoop();

  Serve m_serve;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::mutex m_mutex;
  bool m_stopping = false;
  std::thread m_acceptor;
  std::vector<std::thread> m_workers;
};

// The request's line and headers, up to the blank line (or what arrived before the peer stopped).
std::string ReadRequestHead(int fd);

}  // namespace ulmo::testing
