/*
 * Header for input-module tests: helpers that build input payloads in the headset's byte layout,
 * and a gtest fixture that wires an InputModule to a fake input platform, fake display bounds, a
 * fake window system, a recording host, a manual clock and the shared main queue. The module is
 * built lazily on the first Module() or Send call, so a test can adjust the fakes beforehand.
 * TearDown destroys the module before the queue is reset and the loggers are removed.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio_input/InputModule.h"
#include "desk_protocol/WireBytes.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogRouter.h"
#include "foundation/process/ProcessUtils.h"
#include "platform/windowsystem/EventBlockWindow.h"
#include "foundation/runtime/MainQueue.h"
#include "platform/input/fake/FakeInputPlatform.h"
#include "platform/windowsystem/fake/FakeWindowSystem.h"

namespace ulmo::test {

// Input payloads as the headset builds them.
namespace payload {
// 24 bytes: the display id in the first 8, x and y copied as raw floats at offsets 8 and 12, and
// the last 8 bytes left zero.
inline std::vector<std::uint8_t> Move(std::uint64_t display, float x, float y) {
  std::vector<std::uint8_t> p(24, 0);
  wire::WriteUInt64(p.data(), display);
  std::memcpy(p.data() + 8, &x, 4);
  std::memcpy(p.data() + 12, &y, 4);
  return p;
}
inline std::vector<std::uint8_t> Click(std::uint32_t code) {
  std::vector<std::uint8_t> p(4);
  wire::WriteInt32(p.data(), static_cast<std::int32_t>(code));
  return p;
}
// 8 bytes: the code at offset 0, the press flag in byte 4 and caps in byte 6; bytes 5 and 7 stay
// zero.
inline std::vector<std::uint8_t> Key(std::int32_t scrambledCode, std::uint8_t press, std::uint8_t caps = 0) {
  std::vector<std::uint8_t> p(8, 0);
  wire::WriteInt32(p.data(), scrambledCode);
  p[4] = press;
  p[6] = caps;
  return p;
}
inline std::vector<std::uint8_t> Command(std::int32_t command, std::int32_t lock, std::int32_t timestamp) {
  std::vector<std::uint8_t> p(12);
  wire::WriteInt32(p.data(), command);
  wire::WriteInt32(p.data() + 4, lock);
  wire::WriteInt32(p.data() + 8, timestamp);
  return p;
}
inline std::vector<std::uint8_t> Wheel(std::int64_t direction) {
  std::vector<std::uint8_t> p(8);
  // The cast keeps the bit pattern, so a direction of -1 goes out as eight 0xFF bytes.
  wire::WriteUInt64(p.data(), static_cast<std::uint64_t>(direction));
  return p;
}
// 16 bytes with dx at offset 4 and dy at offset 8; the first and last four bytes stay zero.
inline std::vector<std::uint8_t> Relative(std::int32_t dx, std::int32_t dy) {
  std::vector<std::uint8_t> p(16, 0);
  wire::WriteInt32(p.data() + 4, dx);
  wire::WriteInt32(p.data() + 8, dy);
  return p;
}
}  // namespace payload

// An input module on a fake platform, a recording host, a manual clock and a main queue this
// thread pumps. Display 1 is the main display (0,0 1920x1080), display 2 lies to its right, and
// display 3 (0,0 1024x1024) has fractions that are exact in binary.
class InputFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kOwnPid = 4242;

  // The queue is reset and bound to this thread first, and the loggers are replaced, so Logged
  // sees only this test's lines.
  void SetUp() override {
    MainQueue::Shared().Reset();
    MainQueue::Shared().AdoptCurrentThread();
    LogRouter::Shared().RemoveAllLoggers();
    LogRouter::Shared().AddLogger(log, logflags::kAllLevels);
    displays->Set(1, {0, 0, 1920, 1080});
    displays->Set(2, {1920, 0, 1920, 1080});
    displays->Set(3, {0, 0, 1024, 1024});
    displays->SetMain(1);
    blockWindow = windows.AddWindow(std::string("EventBlockWindow-AppWindow-1"), false);
  }
  void TearDown() override {
    // The module goes first, so its teardown still has a live queue and logger.
    module.reset();
    MainQueue::Shared().Reset();
    LogRouter::Shared().Flush();
    LogRouter::Shared().RemoveAllLoggers();
  }

  InputEnvironment Environment() {
    InputEnvironment env;
    env.platform = platform;
    env.displays = displays;
    env.clock = &clock;
    env.mainQueue = &MainQueue::Shared();
    // Opening only counts calls, while showing and hiding act on the fake window system.
    env.openBlockWindow = [this] { ++blockWindowOpens; };
    env.showBlockWindow = [this] { ShowEventBlockWindow(windows); };
    env.hideBlockWindow = [this] { HideEventBlockWindow(windows); };
    env.cursorImageFolder = "/nonexistent/CursorImages";
    env.ownPid = kOwnPid;
    return env;
  }
  InputModule& Module() {
    if (!module) module = std::make_unique<InputModule>(host, Environment());
    return *module;
  }
  void Send(std::int32_t channel, const std::vector<std::uint8_t>& bytes, std::int32_t type = 400) {
    Module().ProcessInputEvent(type, channel, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  bool Logged(std::string_view fragment) {
    // Flushing first delivers any pending lines to the memory logger before the search.
    LogRouter::Shared().Flush();
    return log->Contains(fragment);
  }

  ManualClock clock;
  std::shared_ptr<FakeInputPlatform> platform = std::make_shared<FakeInputPlatform>();
  std::shared_ptr<FakeDisplayBounds> displays = std::make_shared<FakeDisplayBounds>();
  ulmo::testing::RecordingDeskHost host;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  FakeWindowSystem windows;
  WindowId blockWindow = 0;
  std::atomic<int> blockWindowOpens{0};
  std::unique_ptr<InputModule> module;
};

}  // namespace ulmo::test
