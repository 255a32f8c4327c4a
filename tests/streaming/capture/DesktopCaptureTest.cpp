/*
 * Tests of CaptureEngine and DesktopCapture on a fake capture system, fake displays, a manual
 * clock and a one-thread task pool. Engine tests push samples into the fake stream and then drain
 * the frame sequence until it ends. They check which samples pass, how they are numbered, which
 * error ends the sequence, and where audio goes. DesktopCapture tests start a capture, wait for
 * its stream to start on the pool thread, and push frames one at a time with PushAndWait. They
 * then check the frame counters, the rate log, and restarts after a stop or a stream error.
 */
#include <condition_variable>

#include "foundation/runtime/ConcurrentPool.h"
#include "streaming/capture/CaptureEngine.h"
#include "streaming/capture/DesktopCapture.h"
#include "tests/streaming/capture/CaptureModuleFixture.h"

namespace ulmo::testing {
namespace {

class DesktopCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(m_log, 0xFFFFFFFF);
  }
  void TearDown() override { LogRouter::Shared().RemoveAllLoggers(); }

  std::shared_ptr<DesktopCapture> Make(std::int32_t fps = 0, bool audio = false,
                                       DesktopCapture::AudioHandler handler = nullptr) {
    // Every capture made here is of display 1.
    return DesktopCapture::Make(DesktopCapture::Environment{capture, displays, clock, tasks}, 1, fps, audio,
                                std::move(handler));
  }
  std::size_t Logged(const std::string& fragment) {
    LogRouter::Shared().Flush();
    return m_log->Count(fragment);
  }
  // A frame pushed and fully handled by the capture's frame loop.
  void PushAndWait(FakeCaptureStream* stream) {
    HeapSurface* surface = HeapSurface::Make(2, 2);
    // The extra retain is the test's own reference. When the count falls back to 1, every
    // reference the frame loop took has been released.
    surface->Retain();
    stream->PushCompleteFrame(surface);
    EXPECT_TRUE(WaitUntil([&] { return surface->RetainCountForTesting() == 1; }));
    surface->Release();
  }

  FakeDisplays displays;
  FakeCaptureSystem capture;
  ManualClock clock{WallTime(std::chrono::seconds(978307200 + 1000))};
  // With a single worker, start tasks run one at a time in submission order.
  ConcurrentPool tasks{"capturetest", 1};
  std::shared_ptr<MemoryLogger> m_log;
};

TEST_F(DesktopCaptureTest, EngineLetsThroughOnlyCompleteFramesAndNumbersThem) {
  CaptureEngine engine(capture);
  StreamConfiguration configuration;
  auto frames = engine.StartCapture(configuration, ContentFilter{CaptureDisplay{1, {}}});
  FakeCaptureStream* stream = capture.LastStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->started);
  EXPECT_EQ(stream->labels, (std::vector<std::string>{"com.ulmohub.videosamplebufferqueue",
                                                       "com.ulmohub.audiosamplebufferqueue"}));
  auto sample = [](bool valid, std::optional<std::int64_t> status) {
    ScreenSample s;
    s.valid = valid;
    s.status = status;
    s.surface = SurfaceRef::Adopt(HeapSurface::Make(1, 1));
    return s;
  };
  stream->PushScreen(sample(true, 0));
  stream->PushScreen(sample(true, 1));             // idle
  stream->PushScreen(sample(true, std::nullopt));  // no status
  stream->PushScreen(sample(false, 0));            // invalid
  ScreenSample noSurface;
  noSurface.status = 0;
  stream->PushScreen(std::move(noSurface));
  // Of the six samples, only the first and this one are valid, have status 0 and carry a surface.
  stream->PushScreen(sample(true, 0));
  engine.StopCapture();
  std::optional<std::string> error;
  std::vector<std::uint64_t> numbers;
  while (auto element = frames->Next(&error)) numbers.push_back(element->idx);
  // Only accepted samples get numbers, so the two that passed are 0 and 1.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 1}));
  // A clean stop leaves the error unset.
  EXPECT_FALSE(error.has_value());
}

TEST_F(DesktopCaptureTest, EngineEndsTheStreamWithOutputAndStopErrorsAndRoutesAudio) {
  {
    CaptureEngine engine(capture);
    engine.StopCapture();  // nothing to stop, nothing logged
    engine.UpdateConfiguration({});
    capture.screenOutputError = "no screen";
    auto frames = engine.StartCapture({}, {});
    std::optional<std::string> error;
    // When screen output cannot be added, the sequence ends immediately with that error and the
    // stream is never started.
    EXPECT_FALSE(frames->Next(&error).has_value());
    EXPECT_EQ(error, std::optional<std::string>("no screen"));
    EXPECT_FALSE(capture.LastStream()->started);
    capture.screenOutputError.reset();
  }
  CaptureEngine engine(capture);
  int calls = 0;
  std::uint32_t channels = 0;
  StreamConfiguration configuration;
  configuration.capturesAudio = false;
  auto frames = engine.StartCapture(configuration, {});
  // Only the first sample of each plane is set; the other three are zero.
  float left[4] = {0.5f}, right[4] = {-0.5f};
  const float* planes[2] = {left, right};
  AudioSample audio{true, 48000, 2, 4, planes};
  // While capturesAudio is false, audio is not routed.
  capture.LastStream()->PushAudio(audio);  // not captured: no handler call
  engine.SetTransmitAudioHandler([&](const AudioPCMBuffer& b) {
    ++calls;
    channels = b.channelCount;
    EXPECT_EQ(b.floatChannelData[1][0], -0.5f);
  });
  configuration.capturesAudio = true;
  engine.UpdateConfiguration(configuration);
  capture.LastStream()->PushAudio(audio);
  // A sample with a rate of 0 is dropped, so the call count stays at 1.
  capture.LastStream()->PushAudio(AudioSample{true, 0, 2, 4, planes});  // no format: dropped
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(channels, 2u);

  capture.updateError = "busy";
  engine.UpdateConfiguration(configuration);
  // A failed configuration update is only logged and does not end the stream.
  EXPECT_EQ(Logged("Failed to update the stream session config: busy"), 1u);
  capture.stopError = "stuck";
  engine.StopCapture();
  std::optional<std::string> error;
  EXPECT_FALSE(frames->Next(&error).has_value());
  // A stop error ends the frame sequence with that error.
  EXPECT_EQ(error, std::optional<std::string>("stuck"));
}

TEST_F(DesktopCaptureTest, FramesAreCountedAlwaysAndPassedOnOnlyWithAnEncoder) {
  auto desktop = Make(30);
  EXPECT_EQ(desktop->m_fps, 30);
  EXPECT_EQ(Make(0)->m_fps, 60);
  // A rate of zero or below falls back to 60.
  EXPECT_EQ(Make(-3)->m_fps, 60);
  EXPECT_EQ(Logged("New DesktopCapture: Display 1, rect: (0.0, 0.0, 1920.0, 1080.0), fps: 30"), 1u);
  std::vector<std::uint64_t> seen;
  desktop->m_onFrameArrivedCallback = [&](DesktopCapture& c, Surface*, std::uint64_t index) {
    EXPECT_EQ(index, 0u);
    seen.push_back(c.m_frameIndex);
  };
  desktop->StartCapture();
  ASSERT_TRUE(WaitUntil([&] { return capture.LastStream() && capture.LastStream()->started; }));
  FakeCaptureStream* stream = capture.LastStream();
  auto configuration = stream->Configuration();
  EXPECT_EQ(configuration.minimumFrameIntervalTimescale, 30);
  EXPECT_EQ(configuration.width, 1920);
  // A queue depth of 3 limits how many surfaces the stream can hand out at once.
  EXPECT_EQ(configuration.queueDepth, 3);
  EXPECT_FALSE(configuration.showsCursor);
  EXPECT_TRUE(configuration.excludesCurrentProcessAudio);
  EXPECT_EQ(stream->filter.display->displayID, 1u);

  PushAndWait(stream);
  // These two frames arrive before there is an encode handle, so they are counted but not passed
  // to the callback.
  PushAndWait(stream);
  desktop->m_encodeHandle = 9;
  for (int i = 0; i < 499; ++i) PushAndWait(stream);
  ASSERT_EQ(seen.size(), 499u);
  EXPECT_EQ(seen.front(), 2u);
  EXPECT_EQ(seen[497], 499u);
  // The callback sees m_frameIndex values 2 to 499 for its first 498 calls, so seen[497] is 499.
  // The 499th call sees the count wrapped back to 0.
  EXPECT_EQ(seen.back(), 0u);  // the count starts again after 499
  // The first rate log comes after 500 counted frames, measured from 0.
  EXPECT_EQ(Logged("500 frames from display 1, framerate 0.5"), 1u);

  // A second start while running looks the display up again and starts no second stream.
  desktop->StartCapture();
  // Lookups counts display lookups, so a value of 2 shows the second start did look the display up
  // again.
  EXPECT_TRUE(WaitUntil([&] { return capture.Lookups() == 2; }));
  EXPECT_EQ(capture.StreamsMade(), 1);
  desktop->StopCapture();
  EXPECT_FALSE(desktop->IsRunning());
  desktop->StopCapture();  // not running: nothing
  // The second StopCapture did not reach the stream.
  EXPECT_EQ(stream->stops, 1);
}

TEST_F(DesktopCaptureTest, AStopDuringTheStartLeavesNoStream) {
  std::mutex mutex;
  std::condition_variable cv;
  bool inLookup = false, release = false;
  // The hook blocks the lookup on the pool thread until release is set, so StopCapture below lands
  // while the start is in progress.
  capture.onShareableDisplays = [&] {
    std::unique_lock lock(mutex);
    inLookup = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto desktop = Make();
  desktop->StartCapture();
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return inLookup; });
  }
  desktop->StopCapture();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // Join waits for the blocked start task to finish, so the checks below see its final outcome.
  desktop->Join();
  EXPECT_EQ(capture.StreamsMade(), 0);
  EXPECT_FALSE(desktop->IsRunning());
  // The hook is cleared so the restart below is not blocked.
  capture.onShareableDisplays = nullptr;

  // It can start again afterwards.
  desktop->StartCapture();
  ASSERT_TRUE(WaitUntil([&] { return capture.LastStream() && capture.LastStream()->started; }));
  EXPECT_EQ(capture.StreamsMade(), 1);
}

TEST_F(DesktopCaptureTest, AStreamErrorIsLoggedAndTheCaptureCanStartAgain) {
  capture.shareableError = "no content";
  auto desktop = Make();
  desktop->SetCaptureAudio(true);  // before the first stream: ignored
  desktop->StartCapture();
  ASSERT_TRUE(WaitUntil([&] { return capture.LastStream() && capture.LastStream()->started; }));
  EXPECT_EQ(Logged("Failed to get the shareable content: no content"), 1u);
  // Even when the lookup fails, a stream still starts, with a filter that names no display.
  EXPECT_FALSE(capture.LastStream()->filter.display.has_value());  // an empty filter
  capture.LastStream()->StopWithError("display gone");
  // A stream error stops the capture without any call from the test.
  ASSERT_TRUE(WaitUntil([&] { return !desktop->IsRunning(); }));
  EXPECT_EQ(Logged("Unable to start the stream"), 1u);

  capture.shareableError.reset();
  // Joining the finished start lets the next StartCapture begin cleanly.
  desktop->Join();
  desktop->StartCapture();
  ASSERT_TRUE(WaitUntil([&] { return capture.StreamsMade() == 2 && capture.LastStream()->started; }));
  EXPECT_TRUE(capture.LastStream()->filter.display.has_value());
  EXPECT_FALSE(capture.LastStream()->Configuration().capturesAudio);
  desktop->SetCaptureAudio(true);
  // On a running stream, SetCaptureAudio updates the stream's configuration.
  ASSERT_TRUE(WaitUntil([&] { return capture.LastStream()->Configuration().capturesAudio; }));
  EXPECT_TRUE(desktop->StreamConfig()->capturesAudio);
}

}  // namespace
}  // namespace ulmo::testing
