#pragma once

// An HTTP/1.1 server for download tests, bound to 127.0.0.1 on a free port. It serves one body at
// any path but the 404 one, and speaks Range and If-Range against its ETag. Modes let a test make
// it ignore ranges, leave out the length, send a weak or no ETag, or hold the body after some bytes
// until Release(), so pauses land at a known point without sleeping.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackAcceptor.h"

namespace ulmo::testing {

class FileHttpServer {
 public:
  struct Request {
    std::string target;
    std::string range;
    std::string ifRange;
  };

  explicit FileHttpServer(std::string body);
  ~FileHttpServer();
  FileHttpServer(const FileHttpServer&) = delete;
  FileHttpServer& operator=(const FileHttpServer&) = delete;

  std::string Address(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

  // Settings (take effect for the next request).
  void SetBody(std::string body);
  void SetETag(std::string etag);  // empty: none sent
  void SetIgnoreRange(bool ignore);
  void SetSendLength(bool send);
  // Sends this many body bytes of each answer, then waits for Release() (0: no hold).
  void HoldAfter(std::size_t bytes);
  void Release();
  void SetNotFoundPath(std::string path);

  std::vector<Request> Requests() const;
  // The most connections that were being answered at once.
  int MostAtOnce() const;

 private:
  void Serve(int fd);

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_body;
  std::string m_etag = "\"v1\"";
  bool m_ignoreRange = false;
  bool m_sendLength = true;
  std::size_t m_holdAfter = 0;
  std::uint64_t m_releases = 0;
  std::string m_notFound = "/missing";
  std::vector<Request> m_requests;
  int m_active = 0;
  std::set<int> m_held;
  std::set<int> m_gone;
  int m_mostActive = 0;
  bool m_stopping = false;
  // Last: its threads serve with every member above in place.
  LoopbackAcceptor m_acceptor{[this](int fd) { Serve(fd); }};
  std::uint16_t m_port = m_acceptor.Port();
};

}  // namespace ulmo::testing
