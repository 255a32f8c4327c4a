/*
 * Runs HTTP GETs on a pool of worker threads, each request with its own curl easy handle set up,
 * performed and cleaned up within Perform. Global curl setup happens once per process on the first
 * construction. A stop flag shared through a shared_ptr is polled by the progress callback, so the
 * destructor can abort transfers in flight before joining the workers. Each completion receives an
 * answer carrying a status, content type and body, or an error text with an empty body.
 */
#include "app/core/HttpClient.h"

#include <curl/curl.h>

#include <mutex>

namespace ulmo {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // call_once makes only the first construction run the global setup, however many clients are
  // made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  // Returning the full byte count tells curl every byte was taken; any other count would abort the
  // transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A non-zero answer aborts the transfer: the client is going away.
int StopCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Called repeatedly during a transfer because progress reporting is turned on in Perform.
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

HttpClient::HttpClient(unsigned threads, std::chrono::seconds timeout)
    : m_timeout(timeout), m_pool("com.ulmohub.http", threads) {
  GlobalInit();
}

HttpClient::~HttpClient() {
  // The flag is set before the pool stops, so each transfer in flight aborts at its next progress
  // call instead of Stop waiting out the timeout.
  m_stopping->store(true);
  m_pool.Stop();
}

HttpClient& HttpClient::Shared() {
  // Kept for the life of the process: a request may still be in flight while the process ends.
  static HttpClient* client = new HttpClient();
  return *client;
}

void HttpClient::Get(std::string url, std::function<void(const HttpAnswer&)> completion) {
  // Captures this; the pool is a member stopped in the destructor, so tasks do not outlive the
  // client. The completion runs for errors too.
  m_pool.async([this, url = std::move(url), completion = std::move(completion)] {
    HttpAnswer answer = Perform(url);
    if (completion) completion(answer);
  });
}

HttpAnswer HttpClient::Perform(const std::string& url) const {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) {
    answer.error = "The HTTP client could not be created.";
    return answer;
  }
  // Zeroed so that an empty first character means curl wrote no detail and the generic text is
  // used.
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Limits the whole transfer, 60 seconds with the default argument.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(m_timeout.count()));
  // Keeps curl from using signals for timeouts, which it needs when running on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, StopCheck);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, m_stopping.get());
  CURLcode result = curl_easy_perform(curl);
  // CURLE_OK includes 4xx and 5xx answers, because failing on HTTP errors is not set; callers must
  // check statusCode.
  if (result == CURLE_OK) {
    answer.hasResponse = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.statusCode);
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer.contentType = type;
  } else {
    // curl's own texts name host and port at most, never the path or query.
    answer.error = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result));
    // A partial body from a failed transfer is dropped.
    answer.body.clear();
  }
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace ulmo
