/*
 * Base fixture for the log tests. It pins the time zone and starts every test with no loggers and
 * the fixture's manual clock given to the shared router. It also offers helpers that read a log
 * file back as lines and list a folder's files in sorted order.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log/LogRouter.h"
#include "foundation/runtime/Clock.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo::test {

// Log tests run in UTC on a manual clock at 2023-11-14 22:13:20.123, with a clean router.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset must follow setenv so that local-time conversion uses the new TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    LogRouter::Shared().RemoveAllLoggers();
    LogRouter::Shared().SetClock(&clock);
  }
  void TearDown() override {
    LogRouter::Shared().RemoveAllLoggers();
    // The router holds a pointer to the member clock, so the pointer is dropped before the fixture
    // is destroyed.
    LogRouter::Shared().SetClock(nullptr);
  }

  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The text is split on line feeds, and a trailing feed does not give an empty last line. For
  // example, "a\n\nb\n" becomes "a", "", "b", and empty text gives no lines.
  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Names of the files in a folder, sorted.
  static std::vector<std::string> FileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // Passing an error_code means a missing folder gives an empty list instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ManualClock clock{WallTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(123)};
  TempFolder dir;
};

}  // namespace ulmo::test
