#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "windows/core/UpdateInfo.h"
#include "foundation/runtime/ConcurrentPool.h"

namespace ulmo {

// Plain GET requests with libcurl on a few worker threads: several may be in flight, and each
// completion runs on the worker that finished it, in the order the answers complete. TLS peers are
// verified; only http and https are spoken; redirects are not followed.
class HttpClient {
 public:
  explicit HttpClient(unsigned threads = 4, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Ends requests in flight (their completions see an error) and joins the workers.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process-wide client the state object uses.
  static HttpClient& Shared();

  void Get(std::string url, std::function<void(const HttpAnswer&)> completion);

 private:
  HttpAnswer Perform(const std::string& url) const;

  std::chrono::seconds m_timeout;
  std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
  ConcurrentPool m_pool;
};

}  // namespace ulmo
