#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ulmo {

// The share of the installer received, 0 to 1. It reads 1 only once the finished file is in place
// under its name; while bytes arrive it stays below 1, and with no length given it stays at 0.
extern std::atomic<double> g_downloadProgress;
// The user confirmed stopping the download in the stop window.
extern std::atomic<bool> g_isDownloadStopped;

// What a pause leaves behind to continue from: the partial file, how much of it is good and the
// server's validator of the representation, so a changed file on the server starts over.
struct ResumeData {
  std::string url;
  std::filesystem::path partial;
  std::filesystem::path destination;
  std::int64_t offset = 0;
  // A strong ETag, else the Last-Modified date; empty when the server sent neither.
  std::string validator;
};
std::string DescribeResumeData(const std::optional<ResumeData>& data);

// Downloads the installer into the downloads folder on a worker thread with libcurl: the bytes go
// to "<name>.part" beside the destination, a pause keeps that file and its resume data, a resume
// asks for the rest with Range and If-Range, and the finished file is renamed into place. Start,
// Pause, Resume and DropResumeData are called from one thread (the main thread); they end and join
// any running transfer first, so two transfers never write one file.
class FileDownloader {
 public:
  enum class State { idle, downloading, paused, finished, failed };

  struct Options {
    std::function<std::filesystem::path()> downloadsFolder;
    // Plain http for tests on the loopback server; the application speaks https only.
    bool allowPlainHttp = false;
    // Standard output of the diagnostic lines; std::cout when empty.
    std::function<void(const std::string&)> print;
  };

  FileDownloader();
  explicit FileDownloader(Options options);
  ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // g_fileDownloader: made on first use, for the rest of the process.
  static FileDownloader& Shared();

  void Start(const std::string& url);
  void Pause();
  // Continues from the stored resume data; nothing happens without any. The data stays stored.
  void Resume();
  void Resume(const ResumeData& data);
  // Forgets the resume data and deletes its partial file (the user stopped the download).
  void DropResumeData();

  std::optional<ResumeData> resumeData() const;
  State state() const;
  // The file the last finished download put in place (or found there).
  std::filesystem::path Destination() const;
  std::int64_t BytesReceived() const { return m_received.load(); }
  // -1 while the length is unknown.
  std::int64_t BytesExpected() const { return m_expected.load(); }
  // Waits until no transfer runs (tests); false on time-out.
  bool WaitWhileDownloading(std::chrono::milliseconds limit) const;

 // How a pause reaches a running transfer: the flag, and the multi handle to wake.
  struct Cancel {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    void* multi = nullptr;
  };

 private:
  struct Job;
  void Launch(Job job);
  void StopTransfer();
  void Run(Job job, std::shared_ptr<Cancel> cancel);
  void SetState(State state);
  void Print(const std::string& line) const;

  Options m_options;
  mutable std::mutex m_mutex;
  mutable std::condition_variable_any m_stateChanged;
  State m_state = State::idle;
  std::string m_url;
  std::optional<ResumeData> m_resumeData;
  std::filesystem::path m_destination;
  std::thread m_worker;
  std::shared_ptr<Cancel> m_cancel;
  std::atomic<std::int64_t> m_received{0};
  std::atomic<std::int64_t> m_expected{-1};
};

}  // namespace ulmo
