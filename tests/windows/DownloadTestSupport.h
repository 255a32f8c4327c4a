/*
 * Gives each download test a fresh folder named by process id and test name, a FileDownloader that
 * writes there, and helpers for checking its output. SetUp resets the two shared download globals
 * before building the downloader, and TearDown destroys the downloader before deleting the folder.
 * Pattern makes repeatable test bodies, Read returns a file's bytes, and WaitForBytes polls the
 * downloader with a bound. Lines the downloader prints go into a mutex-guarded list that Printed()
 * copies out.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "tests/app/AppLogFixture.h"
#include "windows/download/FileDownloader.h"

namespace ulmo::test {

// A private downloads folder, a downloader that may speak plain http to the loopback server and
// records what it prints.
class DownloadFixture : public AppLogFixture {
 protected:
  void SetUp() override {
    AppLogFixture::SetUp();
    folder = std::filesystem::temp_directory_path() /
             ("ulmo-dl-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    g_downloadProgress = 0;
    g_isDownloadStopped = false;
    FileDownloader::Options options;
    options.downloadsFolder = [this] { return folder; };
    options.allowPlainHttp = true;
    options.print = [this](const std::string& line) {
      std::lock_guard lock(printMutex);
      printed.push_back(line);
    };
    downloader = std::make_unique<FileDownloader>(options);
  }
  void TearDown() override {
    downloader.reset();
    std::filesystem::remove_all(folder);
    AppLogFixture::TearDown();
  }

  // A fixed-seed multiply-add sequence keeps the top 8 bits of each step, so the same size always
  // gives the same bytes and a shifted or lost range shows up as a mismatch.
  static std::string Pattern(std::size_t size) {
    std::string body(size, '\0');
    std::uint32_t x = 0x12345678u;
    for (auto& c : body) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return body;
  }
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits (bounded) until the transfer has received at least `bytes`.
  bool WaitForBytes(std::int64_t bytes) {
    // At most 2000 sleeps of 2 ms, about 4 s, and then the final comparison decides the result, so
    // a stalled transfer fails the caller's ASSERT instead of hanging.
    for (int i = 0; i < 2000 && downloader->BytesReceived() < bytes; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return downloader->BytesReceived() >= bytes;
  }
  std::vector<std::string> Printed() {
    std::lock_guard lock(printMutex);
    return printed;
  }

  std::filesystem::path folder;
  std::unique_ptr<FileDownloader> downloader;
  std::mutex printMutex;
  std::vector<std::string> printed;
};

}  // namespace ulmo::test
