#pragma once

// A tiny HTTP/1.1 server for tests, bound to 127.0.0.1 on a free port. Each request is answered by
// a handler that sees the request target; an answer may be held back until the test releases it,
// so tests can make answers arrive in any order.
//
//   ulmo::testing::LocalHttpServer server([](const std::string& target) {
//     return ulmo::testing::HttpReply{200, R"({"version":"1.0"})"};
//   });
//   fetch("http://127.0.0.1:" + std::to_string(server.Port()) + "/path");
//   server.Targets();   // every request target, in arrival order

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackAcceptor.h"

namespace ulmo::testing {

struct HttpReply {
  int status = 200;
  std::string body;
  // Answered only once Release(gate) was called; 0: at once.
  int gate = 0;
  std::string contentType = "application/json";
  // The Content-Length announced; the body's size when none. A larger one makes an answer that is
  // cut off after the body.
  std::optional<std::size_t> contentLength;
};

class LocalHttpServer {
 public:
  using Handler = std::function<HttpReply(const std::string& target)>;

  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t Port() const { return m_port; }
  std::string BaseAddress() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // The request lines' targets ("/path?query"), in arrival order.
  std::vector<std::string> Targets() const;
  // Each request's User-Agent header (empty when it had none), in arrival order.
  std::vector<std::string> UserAgents() const;
  // Waits until this many requests have arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout);
  void Release(int gate);

  // A loopback port on which nothing listens (bound and closed again).
  static std::uint16_t ClosedPort();

 private:
  void Serve(int fd);

  Handler m_handler;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_targets;
  std::vector<std::string> m_userAgents;
  std::set<int> m_released;
  bool m_stopping = false;
  // Last: its threads serve with every member above in place.
  LoopbackAcceptor m_acceptor{[this](int fd) { Serve(fd); }};
  std::uint16_t m_port = m_acceptor.Port();
};

}  // namespace ulmo::testing
