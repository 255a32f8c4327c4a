/*
 * Shared helpers and a fixture for driving the capture module in tests. It provides builders for
 * command byte buffers, a polling wait, and a fixture that owns a recording host, fake displays, a
 * fake capture system and a manual clock. The fixture builds the module on these, with callbacks
 * that count block-window shows, hides and sleeps. Tests send host messages with Run and IDD
 * events with Idd, read what was sent with host.Take, and count log lines through a memory logger.
 * SetUp installs a consumer that releases each frame record's surface.
 */
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desk_protocol/CaptureFrameRecord.h"
#include "desk_protocol/WireBytes.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "foundation/log/LogRouter.h"
#include "foundation/runtime/Clock.h"
#include "platform/capture/fake/FakeCaptureSystem.h"
#include "platform/display/fake/FakeDisplays.h"
#include "streaming/capture/CKXModCaptureImpl.h"

namespace ulmo::testing {

// Polls until the condition holds or two seconds pass (threads of the module under test).
inline bool WaitUntil(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts as met.
  return condition();
}

template <std::size_t N>
std::vector<std::uint8_t> Bytes(const std::array<std::uint8_t, N>& a) {
  return std::vector<std::uint8_t>(a.begin(), a.end());
}

inline std::vector<std::uint8_t> Command(std::int32_t command, std::size_t length = 40) {
  // The buffer is zero-filled to the given length. The command id goes in the first 4 bytes only
  // when there is room for it, so a buffer shorter than 4 bytes stays all zero.
  std::vector<std::uint8_t> bytes(length, 0);
  if (length >= 4) wire::WriteInt32(bytes.data(), command);
  return bytes;
}
inline std::vector<std::uint8_t> CreateCaptureCommand(std::uint64_t displayID) {
  // In the 16-byte layout, the display ID sits at offset 8 and bytes 4 to 7 stay zero.
  auto bytes = Command(1002, 16);
  wire::WriteUInt64(&bytes[8], displayID);
  return bytes;
}
inline std::vector<std::uint8_t> EncodeInfoCommand(std::uint64_t capture, std::uint64_t encode, std::int32_t slot) {
  // In the 28-byte layout, the capture handle is at offset 8, the encode handle at 16 and the slot
  // at 24.
  auto bytes = Command(1008, 28);
  wire::WriteUInt64(&bytes[8], capture);
  wire::WriteUInt64(&bytes[16], encode);
  wire::WriteInt32(&bytes[24], slot);
  return bytes;
}

// The capture module on a recording host, fake displays and a fake capture facility, with time
// and the event-block window in the test's hands.
class CaptureModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(m_log, 0xFFFFFFFF);
    // The encoder's part: every frame record's surface is released once read.
    host.onModuleData = [](std::int32_t type, std::int32_t, const std::uint8_t* bytes, std::int32_t length) {
      if (type != 201) return;
      // A record that fails to decode is ignored rather than failing the test.
      if (auto record = CaptureFrameRecord::Decode(bytes, static_cast<std::size_t>(length))) record->TakeSurface();
    };
    Make();
  }
  void TearDown() override {
    // The module is destroyed while the memory logger is still registered, so anything it logs on
    // the way down is still captured.
    module.reset();
    LogRouter::Shared().RemoveAllLoggers();
  }

  void Make() {
    // Make can be called again to rebuild the module, and the old one is destroyed before the new
    // one is built on the same host.
    module.reset();
    CaptureModuleDeps deps{displays, capture, clock, {}, {}, {}};
    deps.showEventBlockWindow = [this] { ++shows; };
    deps.hideEventBlockWindow = [this] { ++hides; };
    // Sleeps are only counted and never wait, so retry loops run at once and tests can count their
    // attempts.
    deps.sleep = [this](Duration) { ++sleeps; };
    module = std::make_shared<CKXModCaptureImpl>(&host, deps);
  }

  void Run(const std::vector<std::uint8_t>& bytes, std::int32_t channel = 0) {
    module->ProcessMessage(100, channel, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  void Idd(std::int32_t type, std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(8, 0)) {
    module->ProcessIddEvent(type, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  DisplayID CreateMonitor(std::int32_t type, std::int32_t fps = 60) {
    std::vector<std::uint8_t> bytes(8);
    wire::WriteInt32(&bytes[0], type);
    wire::WriteInt32(&bytes[4], fps);
    // Earlier traffic is cleared first, so the reply read below is the one this event produced.
    host.Take();
    Idd(302, bytes);
    auto sent = host.Take();
    // Anything other than exactly one reply gives 0. A refused creation also gives 0, because its
    // reply carries display 0.
    if (sent.size() != 1) return 0;
    return static_cast<DisplayID>(wire::ReadUInt64(&sent[0].bytes[8]));
  }
  // Lists the displays (1005) and creates a capture of the display on the channel (1002).
  void StartCapture(DisplayID display, std::int32_t channel) {
    Run(Command(1005));
    Run(CreateCaptureCommand(display), channel);
  }
  FakeCaptureStream* WaitForStream(std::size_t count = 1) {
    // Returns nullptr if, within the wait, there are not yet count live streams or the newest one
    // has not started.
    if (!WaitUntil([&] { return capture.LiveStreams() >= count && capture.LastStream()->started; })) return nullptr;
    return capture.LastStream();
  }

  std::size_t Logged(const std::string& fragment) {
    // Flushing first ensures that lines routed before this call have reached the memory logger
    // before they are counted.
    LogRouter::Shared().Flush();
    return m_log->Count(fragment);
  }
  std::vector<std::string> LogLines() {
    LogRouter::Shared().Flush();
    return m_log->Lines();
  }

  RecordingDeskHost host;
  FakeDisplays displays;
  FakeCaptureSystem capture;
  ManualClock clock;
  // These are atomic because the callbacks may run on the module's threads while the test thread
  // reads them.
  std::atomic<int> shows{0}, hides{0}, sleeps{0};
  std::shared_ptr<CKXModCaptureImpl> module;
  std::shared_ptr<MemoryLogger> m_log;
};

}  // namespace ulmo::testing
