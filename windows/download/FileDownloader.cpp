/*
 * Runs the installer download with libcurl on a worker thread and keeps its outcome for the main
 * thread. Start, Pause, Resume and DropResumeData stop and join any running worker through
 * StopTransfer; Start and the Resume overloads then Launch a Job on a fresh thread with its own
 * Cancel. Run drives a Transfer, whose header and body callbacks decide at the first body byte
 * whether to append to or rewrite the ".part" file. It ends by renaming that file into place, by
 * storing resume data when cancelled, or by marking the failure. m_mutex guards state, resume data
 * and destination; the byte counters and progress are atomics read without it, and m_stateChanged
 * wakes waiters on every state change.
 */
#include "windows/download/FileDownloader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>

#include <curl/curl.h>

#include "foundation/log/Log.h"
#include "foundation/paths/Paths.h"
#include "windows/download/DownloadNames.h"

namespace ulmo {

// Written by both the worker and the main thread, hence atomic.
std::atomic<double> g_downloadProgress{0.0};
std::atomic<bool> g_isDownloadStopped{false};

struct FileDownloader::Job {
  std::string url;
  std::filesystem::path partial;
  std::filesystem::path destination;
  std::int64_t offset = 0;
  std::string validator;
};

namespace {

void Info(const std::string& text) { WriteUlmoHubLog(LogLevel::info, text, ""); }
void Error(const std::string& text) { WriteUlmoHubLog(LogLevel::error, text, ""); }

// to_chars without a precision gives the shortest text that reads back to the same double, e.g.
// 0.5 becomes "0.5".
std::string ShortestText(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Strips trailing CR, LF and spaces and leading spaces only; tabs stay.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// Matches the name case-insensitively with the colon right after it. "etag: \"abc\"" matches
// "ETag" and yields "\"abc\""; "ETag:" yields an empty value; a line no longer than the name is
// refused.
bool HeaderIs(const std::string& line, const char* name, std::string& value) {
  std::size_t length = std::char_traits<char>::length(name);
  if (line.size() <= length || line[length] != ':') return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  value = Trimmed(line.substr(length + 1));
  return true;
}

// What one transfer learns and does while it runs; the callbacks of libcurl share it.
struct Transfer {
  // These point into the Cancel and the FileDownloader; the Transfer lives on Run's stack, so it
  // ends before either.
  std::atomic<bool>* cancel = nullptr;  // the worker's FileDownloader::Cancel::cancelled
  std::atomic<std::int64_t>* received = nullptr;
  std::atomic<std::int64_t>* expected = nullptr;
  // The offset asked for; BeginBody sets it to 0 when the server sends the whole file.
  std::int64_t offset = 0;
  std::filesystem::path partial;
  long status = 0;
  std::string etag;
  std::string lastModified;
  // -1 means the header did not come; every new status line resets these to -1.
  std::int64_t contentLength = -1;
  std::int64_t rangeStart = -1;
  std::int64_t rangeTotal = -1;
  std::FILE* file = nullptr;
  bool bodyStarted = false;
  std::string failure;
  int loggedPercent = -1;

  // Run closes the file itself and sets it to null, so this closes it only on paths that skip
  // that.
  ~Transfer() {
    if (file) std::fclose(file);
  }

  void OnHeader(const std::string& raw) {
    std::string line = Trimmed(raw);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect or an interim answer): forget the previous one's headers.
      auto space = line.find(' ');
      // "HTTP/1.1 206 Partial Content" gives 206 and "HTTP/2 200" gives 200; a status line with no
      // space gives 0, which BeginBody refuses.
      status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
      etag.clear();
      lastModified.clear();
      contentLength = rangeStart = rangeTotal = -1;
      return;
    }
    std::string value;
    if (HeaderIs(line, "ETag", value)) {
      etag = value;
    } else if (HeaderIs(line, "Last-Modified", value)) {
      lastModified = value;
    } else if (HeaderIs(line, "Content-Length", value)) {
      contentLength = std::strtoll(value.c_str(), nullptr, 10);
    } else if (HeaderIs(line, "Content-Range", value)) {
      long long start = -1, end = -1, total = -1;
      if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &start, &end, &total) >= 2) {
        rangeStart = start;
        rangeTotal = total;
      }
    }
  }

  // Decides at the first body byte whether the answer continues the partial file or replaces it.
  bool BeginBody() {
    // Set before anything can fail, so BeginBody runs only once per transfer.
    bodyStarted = true;
    if (status == 206) {
      // Bytes from another start would be appended at the wrong place in the partial file.
      if (rangeStart != offset) {
        failure = "the server answered another range than asked for";
        return false;
      }
    } else if (status >= 200 && status <= 299) {
      // The whole file again (the server ignored the range, or the file changed): start over.
      offset = 0;
    } else {
      failure = "the server answered with status " + std::to_string(status);
      return false;
    }
    std::error_code ignored;
    if (offset == 0) {
      file = std::fopen(partial.c_str(), "wb");
    } else {
      // Cuts the partial file back to the offset before appending: a 1500-byte file resumed at
      // 1000 becomes 1000 bytes, then grows.
      std::filesystem::resize_file(partial, static_cast<std::uintmax_t>(offset), ignored);
      file = std::fopen(partial.c_str(), "ab");
    }
    if (!file) {
      failure = "the partial file cannot be written";
      return false;
    }
    // Counting starts at the offset, so the bytes already on disk count toward the progress.
    received->store(offset);
    std::int64_t total = -1;
    // Offset 1000 with Content-Range total 5000 gives 5000; a 200 with Content-Length 5000 gives 0
    // + 5000; with neither header the total is -1 and progress stays 0.
    if (status == 206 && rangeTotal > 0) {
      total = rangeTotal;
    } else if (contentLength >= 0) {
      total = offset + contentLength;
    }
    expected->store(total);
    g_downloadProgress = 0.0;
    return true;
  }

  bool Write(const char* data, std::size_t size) {
    // A false return makes OnBody return 0, which stops libcurl; Run reads the cancelled flag
    // itself, so this ends as a pause, not a failure.
    if (cancel->load()) return false;
    if (!bodyStarted && !BeginBody()) return false;
    if (size > 0 && std::fwrite(data, 1, size, file) != size) {
      failure = "the partial file cannot be written";
      return false;
    }
    // fetch_add returns the count before adding: 1000 received plus a 500-byte piece gives now =
    // 1500.
    std::int64_t now = received->fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t total = expected->load();
    if (total > 0) {
      // Below 1 until the file is in place; only the finish sets 1.
      double share = std::min(static_cast<double>(now) / static_cast<double>(total), std::nextafter(1.0, 0.0));
      g_downloadProgress = share;
      // Truncation: a share of 0.999 gives 99.
      int percent = static_cast<int>(share * 100.0);
      if (percent != loggedPercent) {
        // One line per whole percent: a line for every piece would flood the log.
        loggedPercent = percent;
        Info("(FileDownloader) Downloaded dmg percentage: " + ShortestText(share) + "%");
      }
    }
    return true;
  }
};

// The header data is not NUL-terminated, so it is copied with its length; returning the full size
// tells libcurl that all of it was taken.
std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->OnHeader(std::string(data, size * count));
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  // Any count other than the size given, here 0, makes libcurl end the transfer with a write
  // error.
  return static_cast<Transfer*>(user)->Write(data, size * count) ? size * count : 0;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
int OnXferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancel->load() ? 1 : 0;
}

// Runs one transfer on a multi handle, so a pause can wake the wait at once (a stalled server would
// otherwise keep the worker until libcurl's next progress call).
CURLcode Perform(CURL* curl, FileDownloader::Cancel& cancel) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  // The multi handle is published under cancel.mutex and cleared under it before cleanup, so
  // StopTransfer's curl_multi_wakeup only reaches a live handle.
  curl_multi_add_handle(multi, curl);
  {
    std::lock_guard lock(cancel.mutex);
    cancel.multi = multi;
  }
  CURLcode result = CURLE_OK;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (cancel.cancelled.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Waits up to 1000 ms for socket activity or a curl_multi_wakeup from StopTransfer.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int left = 0;
  // A DONE message carries the easy handle's own result and replaces the code set in the loop.
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  {
    std::lock_guard lock(cancel.mutex);
    cancel.multi = nullptr;
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

// A weak ETag cannot be used in If-Range (the server would always send the whole file).
std::string ValidatorOf(const Transfer& transfer) {
  // A weak ETag starts with "W/": for W/"x" the Last-Modified date is used, and that is empty when
  // the server sent none.
  if (!transfer.etag.empty() && transfer.etag.rfind("W/", 0) != 0) return transfer.etag;
  return transfer.lastModified;
}

}  // namespace

std::string DescribeResumeData(const std::optional<ResumeData>& data) {
  if (!data) return "nil";
  return "{offset " + std::to_string(data->offset) + ", validator \"" + data->validator + "\", file " +
         data->partial.string() + "}";
}

FileDownloader::FileDownloader() : FileDownloader(Options{}) {}

FileDownloader::FileDownloader(Options options) : m_options(std::move(options)) {
  // Filled in here so Start can call downloadsFolder without checking.
  if (!m_options.downloadsFolder) m_options.downloadsFolder = [] { return DownloadsFolder(); };
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

FileDownloader::~FileDownloader() { StopTransfer(); }

FileDownloader& FileDownloader::Shared() {
  // Never deleted, so the shared instance's destructor never runs.
  static FileDownloader* shared = new FileDownloader();
  return *shared;
}

void FileDownloader::Print(const std::string& line) const {
  if (m_options.print) {
    m_options.print(line);
  } else {
    std::cout << line << std::endl;
  }
}

void FileDownloader::SetState(State state) {
  {
    std::lock_guard lock(m_mutex);
    m_state = state;
  }
  // Notified after the lock is released, so woken waiters do not block on it at once.
  m_stateChanged.notify_all();
}

// The worker is moved out under the lock but joined outside it: Run ends in SetState, which takes
// m_mutex, so joining while holding it would never return.
void FileDownloader::StopTransfer() {
  std::thread worker;
  std::shared_ptr<Cancel> cancel;
  {
    std::lock_guard lock(m_mutex);
    cancel = m_cancel;
    worker = std::move(m_worker);
  }
  if (cancel) {
    // The flag is set before the wakeup, so the woken loop in Perform sees it on its next check.
    cancel->cancelled = true;
    std::lock_guard lock(cancel->mutex);
    if (cancel->multi) curl_multi_wakeup(cancel->multi);
  }
  if (worker.joinable()) worker.join();
}

void FileDownloader::Start(const std::string& url) {
  Print("download url: " + url);
  // A transfer stopped here stores resume data when it ends; the reset further down discards it.
  StopTransfer();
  g_downloadProgress = 0.0;
  m_received = 0;
  m_expected = -1;
  // Tests may allow plain http; otherwise only https passes.
  bool schemeAllowed = m_options.allowPlainHttp ? IsHttpAddress(url) : IsHttpsAddress(url);
  auto name = FileNameOfAddress(url);
  if (!schemeAllowed || !name) {
    Error(std::string("(FileDownloader) Download refused: ") +
          (schemeAllowed ? "the address names no plain file." : "the address is not https."));
    SetState(State::failed);
    return;
  }
  std::filesystem::path folder = m_options.downloadsFolder();
  std::filesystem::path destination = folder / *name;
  std::error_code ignored;
  // An existing destination counts as finished without asking the server.
  if (std::filesystem::exists(destination, ignored)) {
    std::string line = "(FileDownloader) File already exists [" + destination.string() + "]";
    Info(line);
    Print(line);
    {
      std::lock_guard lock(m_mutex);
      m_destination = destination;
    }
    g_downloadProgress = 1.0;
    SetState(State::finished);
    return;
  }
  std::filesystem::create_directories(folder, ignored);
  {
    std::lock_guard lock(m_mutex);
    m_url = url;
    // A new download leaves nothing to resume of the previous one.
    m_resumeData.reset();
  }
  // The partial file is "<destination>.part"; offset 0 and an empty validator mean Run sends no
  // Range header.
  Launch(Job{url, destination.string() + ".part", destination, 0, ""});
}

void FileDownloader::Pause() {
  Print("(FileDownloader) Pause download");
  Info("(FileDownloader) Pause download.");
  StopTransfer();
  // Printed after the join, so it shows what the cancelled run stored.
  Print("pause resumeData: " + DescribeResumeData(resumeData()));
}

void FileDownloader::Resume() {
  // Resumes from a copy; the stored data is not cleared here.
  if (auto data = resumeData()) Resume(*data);
}

void FileDownloader::Resume(const ResumeData& data) {
  Print("(FileDownloader) Resume download");
  Info("(FileDownloader) Resume download.");
  StopTransfer();
  Job job{data.url, data.partial, data.destination, data.offset, data.validator};
  // The partial file may have grown after the data was taken (an earlier resume from it) or gone.
  std::error_code error;
  auto size = std::filesystem::file_size(job.partial, error);
  // Data with offset 5000 and a 3000-byte file resumes at 3000; a missing file resumes at 0.
  job.offset = error ? 0 : std::min<std::int64_t>(job.offset, static_cast<std::int64_t>(size));
  // With no validator there can be no If-Range, so the download starts over.
  if (job.validator.empty()) job.offset = 0;
  Launch(std::move(job));
}

void FileDownloader::DropResumeData() {
  std::optional<ResumeData> dropped;
  {
    std::lock_guard lock(m_mutex);
    // Returns early so a running transfer is not stopped when there is nothing to drop.
    if (!m_resumeData) return;
  }
  // A transfer still running would leave fresh resume data behind when it ends: end it first.
  StopTransfer();
  {
    std::lock_guard lock(m_mutex);
    // Taken after StopTransfer, so it includes resume data the stopped run has just stored.
    dropped = std::move(m_resumeData);
    // A moved-from optional stays engaged; the reset empties it.
    m_resumeData.reset();
  }
  if (!dropped) return;
  std::error_code ignored;
  std::filesystem::remove(dropped->partial, ignored);
  SetState(State::idle);
}

std::optional<ResumeData> FileDownloader::resumeData() const {
  std::lock_guard lock(m_mutex);
  return m_resumeData;
}

FileDownloader::State FileDownloader::state() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}

std::filesystem::path FileDownloader::Destination() const {
  std::lock_guard lock(m_mutex);
  return m_destination;
}

bool FileDownloader::WaitWhileDownloading(std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  // Returns true at once when no transfer is downloading.
  return m_stateChanged.wait_for(lock, limit, [this] { return m_state != State::downloading; });
}

void FileDownloader::Launch(Job job) {
  auto cancel = std::make_shared<Cancel>();
  {
    std::lock_guard lock(m_mutex);
    // State and worker are set under one lock; the new thread's SetState cannot take the lock
    // before this block ends, so its finished or failed state always follows downloading.
    m_state = State::downloading;
    m_cancel = cancel;
    // The lambda keeps a pointer to this object; the destructor's StopTransfer joins the thread
    // before the members go.
    m_worker = std::thread([this, job = std::move(job), cancel]() mutable { Run(std::move(job), cancel); });
  }
  m_stateChanged.notify_all();
}

void FileDownloader::Run(Job job, std::shared_ptr<Cancel> cancel) {
  Transfer transfer;
  transfer.cancel = &cancel->cancelled;
  transfer.received = &m_received;
  transfer.expected = &m_expected;
  transfer.offset = job.offset;
  transfer.partial = job.partial;

  CURL* curl = curl_easy_init();
  CURLcode code = CURLE_FAILED_INIT;
  curl_slist* headers = nullptr;
  if (curl) {
    // Limits both the first address and every redirect target.
    const char* protocols = m_options.allowPlainHttp ? "http,https" : "https";
    curl_easy_setopt(curl, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // libcurl must not use signals on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only the connection is time-limited; a slow body is ended by a pause.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnXferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    std::string range;
    if (job.offset > 0) {
      // An open-ended range, e.g. "1000-" for everything from byte 1000 on.
      range = std::to_string(job.offset) + "-";
      curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
      // With If-Range a server whose file changed answers 200 with the whole file, which BeginBody
      // handles by starting over.
      headers = curl_slist_append(headers, ("If-Range: " + job.validator).c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    code = Perform(curl, *cancel);
    // An empty body never reached the write callback; it still has to begin (and create the file).
    if (code == CURLE_OK && !transfer.bodyStarted && !transfer.BeginBody()) code = CURLE_WRITE_ERROR;
  }
  // Buffered writes can fail only at flush, so the close result is checked.
  if (transfer.file && std::fclose(transfer.file) != 0 && transfer.failure.empty()) {
    transfer.failure = "the partial file cannot be written";
    code = CURLE_WRITE_ERROR;
  }
  // Keeps the Transfer destructor from closing the file a second time.
  transfer.file = nullptr;
  // Taken while the code is final for the description below.
  std::string curlError = curl_easy_strerror(code);
  curl_slist_free_all(headers);
  if (curl) curl_easy_cleanup(curl);

  std::int64_t received = m_received.load();
  std::int64_t expected = m_expected.load();
  bool cancelled = cancel->cancelled.load();
  // Expected 5000 but received 4800 counts as a partial file; with an unknown length (-1) this
  // check is skipped.
  if (!cancelled && code == CURLE_OK && expected >= 0 && received != expected) {
    code = CURLE_PARTIAL_FILE;
    transfer.failure = "the transfer ended after " + std::to_string(received) + " of " + std::to_string(expected) +
                       " bytes";
  }
  if (!cancelled && code == CURLE_OK) {
    std::error_code error;
    std::filesystem::rename(job.partial, job.destination, error);
    if (!error) {
      {
        std::lock_guard lock(m_mutex);
        m_destination = job.destination;
        m_resumeData.reset();
      }
      g_downloadProgress = 1.0;
      Info("(FileDownloader) Downloaded dmg percentage: 1%");
      SetState(State::finished);
      return;
    }
    transfer.failure = "the file cannot be put in place: " + error.message();
  }

  // A cancel is reported as such whatever code libcurl gave.
  std::string description = cancelled ? "cancelled" : (transfer.failure.empty() ? curlError : transfer.failure);
  if (cancelled) {
    // What the partial file holds is good up to its end: that is where a resume continues.
    std::error_code error;
    auto size = std::filesystem::file_size(job.partial, error);
    // The validator comes from this response when its body began; otherwise the one the job was
    // resumed with is kept.
    ResumeData data{job.url, job.partial, job.destination, error ? 0 : static_cast<std::int64_t>(size),
                    transfer.bodyStarted ? ValidatorOf(transfer) : job.validator};
    std::lock_guard lock(m_mutex);
    m_resumeData = std::move(data);
  }
  Error("Error when download UlmoHubMac.");
  Print("Error when download UlmoHubMac.");
  Error("(FileDownloader) Download completed with error: " + description);
  // Only a cancel leaves resume data and the paused state; anything else is failed.
  SetState(cancelled ? State::paused : State::failed);
}

}  // namespace ulmo
