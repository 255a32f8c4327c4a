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

const char* ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

int BindLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::uint16_t LocalHttpServer::ClosedPort() {
  std::uint16_t port = 0;
  int fd = BindLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

LocalHttpServer::LocalHttpServer(Handler handler) : m_handler(std::move(handler)) {
  m_listener = BindLoopback(m_port);
  if (m_listener >= 0 && ::listen(m_listener, 16) == 0) m_acceptor = std::thread([this] { AcceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_cv.notify_all();
  if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
  if (m_acceptor.joinable()) m_acceptor.join();
  for (auto& worker : m_workers) worker.join();
  if (m_listener >= 0) ::close(m_listener);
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
  return m_cv.wait_for(lock, timeout, [&] { return m_targets.size() >= count; });
}

void LocalHttpServer::Release(int gate) {
  {
    std::lock_guard lock(m_mutex);
    m_released.insert(gate);
  }
  m_cv.notify_all();
}

void LocalHttpServer::AcceptLoop() {
  while (true) {
    pollfd waiting{m_listener, POLLIN, 0};
    if (::poll(&waiting, 1, 100) < 0) return;
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
    }
    if (!(waiting.revents & POLLIN)) continue;
    int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(m_mutex);
    m_workers.emplace_back([this, fd] { Serve(fd); });
  }
}

void LocalHttpServer::Serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  std::string target;
  if (auto first = request.find(' '); first != std::string::npos) {
    auto second = request.find(' ', first + 1);
    if (second != std::string::npos) target = request.substr(first + 1, second - first - 1);
  }
  std::string userAgent;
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
