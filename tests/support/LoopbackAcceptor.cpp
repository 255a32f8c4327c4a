#include "tests/support/LoopbackAcceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ulmo::testing {

namespace {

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

LoopbackAcceptor::LoopbackAcceptor(Serve serve) : m_serve(std::move(serve)) {
  m_listener = BindLoopback(m_port);
  // On a bind or listen failure no thread starts and Port() reads 0.
  if (m_listener >= 0 && ::listen(m_listener, 16) == 0) {
    m_acceptor = std::thread([this] { AcceptLoop(); });
  } else {
    m_port = 0;
  }
}

void LoopbackAcceptor::Stop() {
  {
    std::lock_guard lock(m_mutex);
    // A second Stop, such as the destructor's after a server's own, returns at once.
    if (m_stopping) return;
    m_stopping = true;
  }
  if (m_listener >= 0) ::shutdown(m_listener, SHUT_RDWR);
  if (m_acceptor.joinable()) m_acceptor.join();
  // Workers are joined only after the accept thread, because that thread is the one adding to
  // m_workers.
  for (auto& worker : m_workers) worker.join();
  if (m_listener >= 0) ::close(m_listener);
}

std::uint16_t LoopbackAcceptor::ClosedPort() {
  std::uint16_t port = 0;
  int fd = BindLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

void LoopbackAcceptor::AcceptLoop() {
  while (true) {
    pollfd waiting{m_listener, POLLIN, 0};
    if (::poll(&waiting, 1, 50) < 0) return;
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
    }
    if (!(waiting.revents & POLLIN)) continue;
    int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(m_mutex);
    m_workers.emplace_back([this, fd] { m_serve(fd); });
  }
}

std::string ReadRequestHead(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A recv error or end of stream returns what arrived so far; bytes past the blank line that
    // came in the same read are kept.
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

}  // namespace ulmo::testing
