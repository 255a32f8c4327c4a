#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/log/Log.h"
#include "foundation/log/LogRouter.h"
#include "foundation/runtime/MainQueue.h"

namespace ulmo::test {

// Collects every log line and claims the test's thread as the main thread.
class AppLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRouter::Shared().RemoveAllLoggers();
    log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(log, logflags::kAllLevels);
    MainQueue::Shared().Reset();
    MainQueue::Shared().AdoptCurrentThread();
  }
  void TearDown() override {
    MainQueue::Shared().Pump();
    LogRouter::Shared().RemoveAllLoggers();
    MainQueue::Shared().Reset();
  }
  // The hub lines' bodies, in order.
  std::vector<std::string> Lines() {
    LogRouter::Shared().Flush();
    return log->Lines();
  }
  std::size_t Count(const std::string& fragment) {
    LogRouter::Shared().Flush();
    return log->Count(fragment);
  }

  std::shared_ptr<MemoryLogger> log;
};

}  // namespace ulmo::test
