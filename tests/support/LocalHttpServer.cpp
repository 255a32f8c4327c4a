/*
 * Answers each accepted connection on its own thread. Serve reads the request head, takes the
 * target and the User-Agent, records both and wakes WaitForRequests. It then asks the handler for
 * a reply (404 with an empty body when there is none) and waits while the reply's gate is
 * unreleased and the server is not stopping. Finally it writes the status, Content-Type,
 * Content-Length and body, and closes the connection.
 */
#include "tests/support/LocalHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ulmo::testing {

namespace {

// Only three codes get a reason phrase; any other status gets the word Status.
const char* ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::uint16_t LocalHttpServer::ClosedPort() { return LoopbackAcceptor::ClosedPort(); }

LocalHttpServer::LocalHttpServer(Handler handler) : m_handler(std::move(handler)) {}

LocalHttpServer::~LocalHttpServer() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_cv.notify_all();
  m_acceptor.Stop();
}

std::vector<std::string> LocalHttpServer::Targets() const {
  std::lock_guard lock(m_mutex);
  return m_targets;
}

std::vector<std::string> LocalHttpServer::UserAgents() const {
  std::lock_guard lock(m_mutex);
  return m_userAgents;
}

bool LocalHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // Returns false when the timeout ends with fewer requests recorded.
  return m_cv.wait_for(lock, timeout, [&] { return m_targets.size() >= count; });
}

void LocalHttpServer::Release(int gate) {
  {
    std::lock_guard lock(m_mutex);
    // Gates stay released, so later replies with the same gate go out at once.
    m_released.insert(gate);
  }
  m_cv.notify_all();
}

void LocalHttpServer::Serve(int fd) {
  const std::string request = ReadRequestHead(fd);
  std::string target;
  if (auto first = request.find(' '); first != std::string::npos) {
    auto second = request.find(' ', first + 1);
    if (second != std::string::npos) target = request.substr(first + 1, second - first - 1);
  }
  std::string userAgent;
  // Walks the CRLF-separated lines after the request line, ending at the blank line or at a line
  // without CRLF; a later User-Agent line overrides an earlier one.
  for (std::size_t at = request.find("\r\n"); at != std::string::npos && at + 2 < request.size();) {
    std::size_t end = request.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    std::string line = request.substr(at + 2, end - at - 2);
    constexpr std::string_view kName = "user-agent:";
    if (line.size() >= kName.size() &&
        std::equal(kName.begin(), kName.end(), line.begin(),
                   [](char a, char b) { return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b))); })) {
      userAgent = line.substr(kName.size());
      userAgent.erase(0, userAgent.find_first_not_of(' '));
    }
    at = end;
  }
  {
    std::lock_guard lock(m_mutex);
    m_targets.push_back(target);
    m_userAgents.push_back(userAgent);
  }
  m_cv.notify_all();
  // The request is recorded before the handler runs, so a test sees it even while its answer is
  // gated.
  HttpReply reply = m_handler ? m_handler(target) : HttpReply{404, ""};
  if (reply.gate != 0) {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_stopping || m_released.count(reply.gate) > 0; });
  }
  std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonOf(reply.status) +
                       "\r\nContent-Type: " + reply.contentType + "\r\nContent-Length: " + std::to_string(reply.contentLength.value_or(reply.body.size())) +
                       "\r\nConnection: close\r\n\r\n" + reply.body;
  std::size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace ulmo::testing
