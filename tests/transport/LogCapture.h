#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/log/LogRouter.h"

namespace ulmo::testing {

// Collects every log line of the test; the bodies read "[tag tid]:message".
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(m_log, 0xFFFFFFFF);
  }
  void TearDown() override { LogRouter::Shared().RemoveAllLoggers(); }

  std::vector<std::string> Lines() const { return m_log->Lines(); }
  std::size_t Count(const std::string& fragment) const {
    LogRouter::Shared().Flush();
    return m_log->Count(fragment);
  }
  bool Logged(const std::string& fragment) const { return Count(fragment) > 0; }
  // Lines that end with the message (the tag and thread number vary).
  std::vector<std::string> LinesEndingWith(const std::string& message) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::shared_ptr<MemoryLogger> m_log;
};

}  // namespace ulmo::testing
