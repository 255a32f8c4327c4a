/*
 * End-to-end tests of the capture module against a real X server, using the X11 displays and
 * capture system. The fixture's consumer decodes each frame record and takes its surface. It
 * counts records, remembers each distinct surface pointer, can read one pixel, and can keep
 * surfaces alive to act as a slow consumer. A mutex guards all of this, because the consumer runs
 * on the module's frame path while the test thread reads the results. Tests draw with XDraw, then
 * wait for the probed colour, a record count or the number of running grabs.
 */
#include <map>
#include <set>

#include "platform/capture/linux/X11CaptureSystem.h"
#include "platform/display/linux/X11Displays.h"
#include "tests/platform/capture/XDraw.h"
#include "tests/streaming/capture/CaptureModuleFixture.h"

namespace ulmo::testing {
namespace {

// The capture module on the test X server: frame records come to a consumer that reads pixels.
class CaptureModuleX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a suitable X server the test is skipped rather than failed.
    if (!HaveTestDisplay()) GTEST_SKIP() << "no test X server with monitors";
    ASSERT_TRUE(draw.ok());
    displays = std::make_unique<X11Displays>();
    system = std::make_unique<X11CaptureSystem>(*displays);
    host.onModuleData = [this](std::int32_t type, std::int32_t, const std::uint8_t* bytes, std::int32_t length) {
      if (type != 201) return;
      auto record = CaptureFrameRecord::Decode(bytes, static_cast<std::size_t>(length));
      SurfaceRef surface = record->TakeSurface();
      std::lock_guard lock(mutex);
      ++records;
      surfaces.insert(surface.get());
      // The probe is read on every record, so Probed reports the pixel from the latest frame.
      if (probe) probed = PixelAt(surface->BaseAddress(), surface->BytesPerRow(), probe->first, probe->second);
      // Holding a SurfaceRef keeps that surface from being reused, which is what the slow-consumer
      // test depends on.
      if (hold) held.push_back(std::move(surface));
    };
    log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(log, 0xFFFFFFFF);
    // Block-window callbacks are no-ops and the sleep dependency is left empty.
    CaptureModuleDeps deps{*displays, *system, SystemClock::Instance(), [] {}, [] {}, {}};
    module = std::make_shared<CKXModCaptureImpl>(&host, deps);
  }
  void TearDown() override {
    module.reset();
    // Captured log lines are printed only when the test has failed.
    if (HasFailure()) {
      LogRouter::Shared().Flush();
      for (const auto& line : log->Lines()) std::printf("%s\n", line.c_str());
    }
    LogRouter::Shared().RemoveAllLoggers();
    std::lock_guard lock(mutex);
    held.clear();
  }
  void Run(const std::vector<std::uint8_t>& bytes, std::int32_t channel = 0) {
    module->ProcessMessage(100, channel, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  void Probe(int x, int y) {
    std::lock_guard lock(mutex);
    probe = {x, y};
    // Clearing the old value stops a colour from an earlier case from satisfying the next wait.
    probed.reset();
  }
  std::optional<std::uint32_t> Probed() {
    std::lock_guard lock(mutex);
    return probed;
  }
  int Records() {
    std::lock_guard lock(mutex);
    return records;
  }
  // Captures the display on the channel, with an encoder attached.
  void CaptureDisplay(DisplayID display, std::int32_t channel) {
    Run(Command(1005));
    Run(CreateCaptureCommand(display), channel);
    // The channel number is used as the capture handle, with encode handle 77 and slot 0. Frames
    // reach the consumer only once an encoder is attached.
    Run(EncodeInfoCommand(static_cast<std::uint64_t>(channel), 77, 0));
    ASSERT_EQ(module->CaptureCount(), 1u);
    // The grab starts asynchronously, so the test waits for it instead of checking at once.
    ASSERT_TRUE(WaitUntil([&] { return system->RunningGrabs() == 1; }));
  }

  XDraw draw;
  std::shared_ptr<MemoryLogger> log;
  RecordingDeskHost host;
  std::unique_ptr<X11Displays> displays;
  std::unique_ptr<X11CaptureSystem> system;
  std::shared_ptr<CKXModCaptureImpl> module;
  std::mutex mutex;
  int records = 0;
  std::set<Surface*> surfaces;
  std::optional<std::pair<int, int>> probe;
  std::optional<std::uint32_t> probed;
  bool hold = false;
  std::vector<SurfaceRef> held;
};

TEST_F(CaptureModuleX11Test, RectanglesDrawnIntoTheMainAndAVirtualDisplayComeBackAsTheirPixels) {
  std::vector<std::uint8_t> create(8);
  wire::WriteInt32(&create[0], 0);
  wire::WriteInt32(&create[4], 60);
  module->ProcessIddEvent(302, create.data(), 8);
  ASSERT_EQ(module->VirtualDisplays().size(), 1u);
  const DisplayID v = module->VirtualDisplays()[0].m_virtualDisplay->displayID();
  const DisplayRect region = displays->Bounds(v);
  // The test desktop's screen is exactly its two monitors: the display made its own room.
  EXPECT_EQ(draw.ScreenWidth(), 3840 + 1920);

  struct Case {
    DisplayID display;
    DisplayRect bounds;
    std::uint32_t colour;
  } cases[] = {{v, region, 0x20D060}, {displays->MainDisplayID(), DisplayRect{0, 0, 1920, 1080}, 0xE01010}};
  std::int32_t channel = 1;
  for (const auto& c : cases) {
    CaptureDisplay(c.display, channel);
    Probe(300, 400);
    // The 40-pixel square at display x + 290 and y 390 spans 290–329 by 390–429, which covers the
    // probe point (300, 400) in the surface's own coordinates.
    draw.Fill(static_cast<int>(c.bounds.x) + 290, 390, 40, 40, c.colour);
    EXPECT_TRUE(WaitUntil([&] { return Probed() == c.colour; })) << std::hex << c.colour;
    module->ReleaseAllCaptures();  // also ends the virtual display: the main display is listed next
    module->DrainForTesting();
    // Each case captures on a fresh channel: 1, then 2.
    ++channel;
  }
  EXPECT_TRUE(WaitUntil([&] { return system->RunningGrabs() == 0; }));
  EXPECT_EQ(draw.ScreenWidth(), 3840);  // given back when the headset's displays were let go
}

TEST_F(CaptureModuleX11Test, ASlowConsumerHoldsThreeSurfacesAtMostAndTheSameThreeComeBack) {
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  CaptureDisplay(displays->MainDisplayID(), 1);
  for (int i = 0; i < 8; ++i) {
    // Every fill changes the screen, so each one can produce a new frame.
    draw.Fill(500 + i * 3, 500, 2, 2, 0x00FF00u + static_cast<std::uint32_t>(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WaitUntil([&] { return Records() == 3; }));
  // After three records, a further 100 ms with no fourth record shows the module delivers nothing
  // more while all three surfaces are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Records(), 3);

  // Released, the frames flow again, always in the same three surfaces.
  {
    std::lock_guard lock(mutex);
    hold = false;
    // Clearing the held refs hands the three surfaces back to the module.
    held.clear();
  }
  for (int i = 0; i < 20; ++i) {
    draw.Fill(600 + i, 520, 1, 1, 0xFF00FFu - static_cast<std::uint32_t>(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WaitUntil([&] { return Records() >= 10; }));
  std::lock_guard lock(mutex);
  // Every record, before and after the hold, came through the same three distinct surface
  // pointers.
  EXPECT_EQ(surfaces.size(), 3u);
}

TEST_F(CaptureModuleX11Test, AReleaseDuringTheStartLeavesNoGrabRunning) {
  for (int i = 0; i < 5; ++i) {
    Run(Command(1005));
    Run(CreateCaptureCommand(displays->MainDisplayID()), 1);
    // The release comes right after the create request, so it can land while the grab is still
    // starting.
    module->ReleaseAllCaptures();
  }
  // Waits for the module's queued work to finish before checking that nothing is left running.
  module->DrainForTesting();
  EXPECT_TRUE(WaitUntil([&] { return system->RunningGrabs() == 0; }));
  EXPECT_EQ(module->CaptureCount(), 0u);
}

}  // namespace
}  // namespace ulmo::testing
