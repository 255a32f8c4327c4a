/*
 * Answers each connection that LoopbackAcceptor hands to Serve, on that connection's own thread.
 * Serve reads the request head and records its target, Range and If-Range. It copies the settings
 * under the mutex, so setters affect only later requests, then writes a 404, 200 or 206 head and
 * the body. With a hold set, it sends only the first bytes and waits until Release bumps the
 * release count or the destructor sets m_stopping. m_active counts answers in progress for
 * MostAtOnce, and m_held and m_gone let a held answer whose client hung up stop counting.
 */
#include "tests/support/FileHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace ulmo::testing {

namespace {

// The search runs on a lowercased copy, so name must be given in lowercase, but the value is cut
// from the original to keep its case; the leading CRLF keeps the request line from matching. An
// absent header gives an empty string, and leading spaces are dropped.
std::string HeaderValue(const std::string& request, const std::string& name) {
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string key = "\r\n" + name + ":";
  auto at = lower.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size();
  auto end = request.find("\r\n", start);
  std::string value = request.substr(start, end - start);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; an error or a
    // zero-byte write gives false.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FileHttpServer::FileHttpServer(std::string body) : m_body(std::move(body)) {}

FileHttpServer::~FileHttpServer() {
  {
    std::lock_guard lock(m_mutex);
    // Held answers are woken before Stop because Stop joins the serving threads, and a held one
    // would otherwise wait forever.
    m_stopping = true;
  }
  m_cv.notify_all();
  m_acceptor.Stop();
}

void FileHttpServer::SetBody(std::string body) {
  std::lock_guard lock(m_mutex);
  m_body = std::move(body);
}
void FileHttpServer::SetETag(std::string etag) {
  std::lock_guard lock(m_mutex);
  m_etag = std::move(etag);
}
void FileHttpServer::SetIgnoreRange(bool ignore) {
  std::lock_guard lock(m_mutex);
  m_ignoreRange = ignore;
}
void FileHttpServer::SetSendLength(bool send) {
  std::lock_guard lock(m_mutex);
  m_sendLength = send;
}
void FileHttpServer::HoldAfter(std::size_t bytes) {
  std::lock_guard lock(m_mutex);
  m_holdAfter = bytes;
}
void FileHttpServer::Release() {
  {
    std::lock_guard lock(m_mutex);
    m_holdAfter = 0;
    // Each waiter remembered the count when it began holding, so any change frees all current
    // holds; resetting the hold spares later requests.
    ++m_releases;
  }
  m_cv.notify_all();
}
void FileHttpServer::SetNotFoundPath(std::string path) {
  std::lock_guard lock(m_mutex);
  m_notFound = std::move(path);
}

std::vector<FileHttpServer::Request> FileHttpServer::Requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

int FileHttpServer::MostAtOnce() const {
  std::lock_guard lock(m_mutex);
  return m_mostActive;
}

void FileHttpServer::Serve(int fd) {
  const std::string request = ReadRequestHead(fd);
  Request seen;
  if (auto first = request.find(' '); first != std::string::npos) {
    seen.target = request.substr(first + 1, request.find(' ', first + 1) - first - 1);
  }
  seen.range = HeaderValue(request, "range");
  seen.ifRange = HeaderValue(request, "if-range");

  std::string body, etag, notFound;
  bool ignoreRange, sendLength;
  std::size_t holdAfter;
  std::uint64_t releases;
  {
    std::lock_guard lock(m_mutex);
    // A held answer whose client has hung up no longer counts (the client closed it before it
    // sent this request, and loopback delivers the close first).
    for (auto it = m_held.begin(); it != m_held.end();) {
      pollfd probe{*it, POLLRDHUP, 0};
      if (::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        m_gone.insert(*it);
        --m_active;
        it = m_held.erase(it);
      } else {
        ++it;
      }
    }
    m_requests.push_back(seen);
    m_mostActive = std::max(m_mostActive, ++m_active);
    body = m_body;
    etag = m_etag;
    ignoreRange = m_ignoreRange;
    sendLength = m_sendLength;
    holdAfter = m_holdAfter;
    releases = m_releases;
    notFound = m_notFound;
  }
  std::string head;
  std::size_t start = 0;
  if (seen.target == notFound) {
    head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    body.clear();
  } else {
    // Only the start of "bytes=N-" is read: "bytes=100-" on a 300-byte body gives a 206 with
    // "bytes 100-299/300" and length 200, while "bytes=0-" gives a plain 200.
    bool rangeAsked = seen.range.rfind("bytes=", 0) == 0 && !ignoreRange;
    // If-Range holds only for the current strong ETag; otherwise the whole file goes out.
    bool validatorHolds = seen.ifRange.empty() || (!etag.empty() && seen.ifRange == etag);
    if (rangeAsked && validatorHolds) start = std::strtoull(seen.range.c_str() + 6, nullptr, 10);
    if (start > body.size()) start = body.size();
    head = start > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (start > 0) {
      head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" +
              std::to_string(body.size()) + "\r\n";
    }
    if (!etag.empty()) head += "ETag: " + etag + "\r\n";
    if (sendLength) head += "Content-Length: " + std::to_string(body.size() - start) + "\r\n";
    head += "Connection: close\r\n\r\n";
  }
  bool ok = SendAll(fd, head.data(), head.size());
  std::size_t position = start;
  if (ok && holdAfter > 0 && position < body.size()) {
    std::size_t first = std::min(holdAfter, body.size() - position);
    ok = SendAll(fd, body.data() + position, first);
    position += first;
    std::unique_lock lock(m_mutex);
    m_held.insert(fd);
    m_cv.wait(lock, [&] { return m_stopping || m_releases != releases; });
    // The rest of the body is dropped when stopping or when another Serve found this client gone.
    ok = ok && !m_stopping && m_gone.count(fd) == 0;
  }
  if (ok && position < body.size()) SendAll(fd, body.data() + position, body.size() - position);
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lock(m_mutex);
  m_held.erase(fd);
  // A gone descriptor was already uncounted when it was marked, so erasing it here avoids a second
  // decrement.
  if (m_gone.erase(fd) == 0) --m_active;
  ::close(fd);
}

}  // namespace ulmo::testing
