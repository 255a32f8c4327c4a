/*
 * Checks the X11 frame grabber and capture system on a test X server, with XDraw painting known
 * rectangles onto the root window. The grabber cases show where a region's pixels land in a frame,
 * that damage is reported only inside the region and is cleared by taking it, and that at most
 * three surfaces are lent at once. The stream cases run through X11CaptureSystem with
 * CountingDelegate: frames arrive only for a change or a forced frame, a consumer that keeps
 * surfaces stalls delivery, a stream without a display stops with an error, and audio follows the
 * configuration.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture/linux/PulseAudioRecorder.h"
#include "platform/capture/linux/X11CaptureSystem.h"
#include "platform/capture/linux/X11FrameGrabber.h"
#include "platform/display/linux/X11Displays.h"
#include "tests/platform/capture/XDraw.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

// Skipped unless the test display variables are set, so none of these cases run against a user's
// own screen.
class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTestDisplay()) GTEST_SKIP() << "no test X server with monitors";
    // Every case paints through this connection, so a failed connection would leave the grabbed
    // pixels unchanged and the failures would be misleading.
    ASSERT_TRUE(draw.ok());
  }
  XDraw draw;
};

TEST_F(X11CaptureTest, GrabbedPixelsAreTheDrawnOnesInAMonitorAndAVirtualRegion) {
  X11Displays displays;
  VirtualDisplayDescriptor descriptor;
  descriptor.maxPixelsWide = 1920;
  descriptor.maxPixelsHigh = 1080;
  auto virtualDisplay = displays.CreateVirtualDisplay(descriptor);
  ASSERT_TRUE(virtualDisplay);
  const DisplayRect region = displays.Bounds(virtualDisplay->displayID());
  // The virtual region starts where the screen was 3840 wide, to the right of the existing
  // monitors.
  ASSERT_EQ(region.x, 3840);
  ASSERT_EQ(draw.ScreenWidth(), 3840 + 1920);  // the region lies in room the screen grew

  X11FrameGrabber grabber;
  ASSERT_TRUE(grabber.IsReady()) << grabber.Error();
  struct Case {
    DisplayRect display;
    std::uint32_t colour;
  } cases[] = {{DisplayRect{0, 0, 1920, 1080}, 0xFF0000}, {region, 0x00C040}};
  for (const auto& c : cases) {
    // The rectangle covers display columns 100 to 163 and rows 200 to 231, at the display's own x
    // offset on the screen.
    draw.Fill(static_cast<int>(c.display.x) + 100, 200, 64, 32, c.colour);
    std::string error;
    ASSERT_TRUE(grabber.SetRegion(c.display, &error)) << error;
    SurfaceRef frame = grabber.Grab(false);
    ASSERT_TRUE(frame);
    // The frame is display-sized, so frame coordinates are relative to the display and not to the
    // screen.
    EXPECT_EQ(frame->Width(), 1920);
    EXPECT_EQ(PixelAt(frame->BaseAddress(), frame->BytesPerRow(), 100, 200), c.colour);
    // The last painted pixel is at 100+64-1 = 163 and 200+32-1 = 231.
    EXPECT_EQ(PixelAt(frame->BaseAddress(), frame->BytesPerRow(), 163, 231), c.colour);
    // Column 164 is the first one past the rectangle, which shows the fill was not grabbed wider
    // than drawn.
    EXPECT_NE(PixelAt(frame->BaseAddress(), frame->BytesPerRow(), 164, 231), c.colour);
  }
}

TEST_F(X11CaptureTest, DamageSeesOnlyChangesInsideTheRegion) {
  X11FrameGrabber grabber;
  ASSERT_TRUE(grabber.IsReady()) << grabber.Error();
  // The region is the second monitor, covering screen columns 1920 to 3839.
  ASSERT_TRUE(grabber.SetRegion(DisplayRect{1920, 0, 1920, 1080}, nullptr));
  // Drains any damage from earlier drawing or from setting the region; its result is not checked.
  grabber.TakeDamage();
  EXPECT_FALSE(grabber.TakeDamage());
  // x 10 lies on the first monitor, outside the region.
  draw.Fill(10, 10, 20, 20, 0x123456);  // on the other monitor
  EXPECT_FALSE(grabber.TakeDamage());
  // x 1930 is 10 columns into the region.
  draw.Fill(1930, 10, 20, 20, 0x654321);
  EXPECT_TRUE(grabber.TakeDamage());
  // Taking the damage clears it, so a second take with no new drawing is false.
  EXPECT_FALSE(grabber.TakeDamage());
}

TEST_F(X11CaptureTest, NoMoreThanThreeSurfacesAreLentAndAReturnedOneIsReused) {
  X11FrameGrabber grabber;
  ASSERT_TRUE(grabber.IsReady()) << grabber.Error();
  ASSERT_TRUE(grabber.SetRegion(DisplayRect{0, 0, 640, 480}, nullptr));
  std::vector<SurfaceRef> held;
  for (int i = 0; i < 3; ++i) held.push_back(grabber.Grab(true));
  for (const auto& s : held) ASSERT_TRUE(s);
  // With three surfaces out, a fourth grab gives an empty reference instead of a new surface.
  EXPECT_FALSE(grabber.Grab(false));
  EXPECT_EQ(grabber.LentSurfaces(), 3);
  Surface* returned = held[1].get();
  held[1].Reset();
  SurfaceRef again = grabber.Grab(false);
  // The surface released at 178 goes back to the grabber and is the one handed out next.
  EXPECT_EQ(again.get(), returned);
  // Surfaces outlive their grabber and free themselves on release.
  SurfaceRef outliving = std::move(held[0]);
  // held[0] is moved-from and held[1] already reset, so clearing releases only held[2].
  held.clear();
  again.Reset();
}

// Counts the frames a stream delivers and keeps up to `keep` of them.
class CountingDelegate : public CaptureStreamDelegate {
 public:
  // Called from the capture side while the test thread reads the counters, hence the mutex. Every
  // screen frame is counted, but a surface is moved out only while fewer than `keep` are held.
  void DidOutputSample(StreamOutputType type, ScreenSample* screen, const AudioSample*) override {
    if (type != StreamOutputType::screen || !screen) return;
    std::lock_guard lock(mutex);
    ++frames;
    if (held.size() < keep) held.push_back(std::move(screen->surface));
  }
  void DidStopWithError(const std::string& e) override {
    std::lock_guard lock(mutex);
    error = e;
  }
  int Frames() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::mutex mutex;
  int frames = 0;
  // With the default 0, no surface is kept.
  std::size_t keep = 0;
  // Surfaces kept here stay lent, which reduces what the grabber can hand out.
  std::vector<SurfaceRef> held;
  std::string error;
};

// Polls up to 400 times at 5 ms (about 2 s) and tests once more at the end, so a condition that
// becomes true on the last wait still counts.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 400 && !condition(); ++i) std::this_thread::sleep_for(5ms);
  return condition();
}

TEST_F(X11CaptureTest, AStillScreenGivesNoFramesAChangeOrAForcedFrameGivesOne) {
  X11Displays displays;
  X11CaptureSystem system(displays);
  CountingDelegate delegate;
  StreamConfiguration configuration;
  configuration.width = 1920;
  configuration.height = 1080;
  configuration.minimumFrameIntervalTimescale = 100;
  auto stream = system.MakeStream(ContentFilter{CaptureDisplay{0, {1920, 0, 1920, 1080}}}, configuration, &delegate);
  // Every case treats a false result from AddStreamOutput as success.
  ASSERT_FALSE(stream->AddStreamOutput(StreamOutputType::screen, "com.ulmohub.videosamplebufferqueue"));
  stream->StartCapture();
  // Waits until the grab loop runs, so that the 150 ms of stillness that follows is really
  // measured.
  ASSERT_TRUE(WaitFor([&] { return system.RunningGrabs() == 1; }));
  std::this_thread::sleep_for(150ms);
  // A still screen gives no frames, not even an initial one.
  EXPECT_EQ(delegate.Frames(), 0);

  // x 2000 lies inside the captured second monitor (1920 to 3839).
  draw.Fill(2000, 100, 10, 10, 0xABCDEF);
  ASSERT_TRUE(WaitFor([&] { return delegate.Frames() == 1; }));
  std::this_thread::sleep_for(150ms);
  // One change gives exactly one frame; nothing follows while the screen stays still.
  EXPECT_EQ(delegate.Frames(), 1);

  // Forces a frame although nothing changed; exactly one more arrives.
  system.ForceFrame();
  ASSERT_TRUE(WaitFor([&] { return delegate.Frames() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(delegate.Frames(), 2);
  // StopCapture reports success as false, and the grab loop is gone afterwards.
  EXPECT_FALSE(stream->StopCapture());
  EXPECT_EQ(system.RunningGrabs(), 0);
  EXPECT_TRUE(delegate.error.empty());
}

TEST_F(X11CaptureTest, AConsumerThatHoldsFramesHoldsThreeAtMostAndTheRestWaits) {
  X11Displays displays;
  X11CaptureSystem system(displays);
  CountingDelegate delegate;
  // The delegate keeps every surface, so none return to the grabber.
  delegate.keep = 1000;
  StreamConfiguration configuration;
  configuration.width = 640;
  configuration.height = 360;
  configuration.minimumFrameIntervalTimescale = 200;
  auto stream = system.MakeStream(ContentFilter{CaptureDisplay{0, {0, 600, 640, 360}}}, configuration, &delegate);
  ASSERT_FALSE(stream->AddStreamOutput(StreamOutputType::screen, "video"));
  stream->StartCapture();
  for (int i = 0; i < 10; ++i) {
    // Ten changes at 10 ms intervals inside the region, each a distinct grey (i = 2 gives
    // 0x030303), which is more changes than there are surfaces.
    draw.Fill(10 + i, 610, 5, 5, 0x010101 * static_cast<std::uint32_t>(i + 1));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WaitFor([&] { return delegate.Frames() == 3; }));
  std::this_thread::sleep_for(100ms);
  // Delivery stops at three, the number of surfaces the grabber lends; later changes wait.
  EXPECT_EQ(delegate.Frames(), 3);

  // Giving the surfaces back lets the change that waited through.
  {
    // Locked because the callback reads `keep` and `held` on another thread.
    std::lock_guard lock(delegate.mutex);
    delegate.held.clear();
    delegate.keep = 0;
  }
  // Returning the surfaces lets the pending change through as a fourth frame.
  ASSERT_TRUE(WaitFor([&] { return delegate.Frames() == 4; }));
  stream->StopCapture();
}

TEST_F(X11CaptureTest, AStreamWithoutADisplayStopsWithAnError) {
  X11Displays displays;
  X11CaptureSystem system(displays);
  CountingDelegate delegate;
  // An empty ContentFilter names no display.
  auto stream = system.MakeStream(ContentFilter{}, StreamConfiguration{}, &delegate);
  ASSERT_FALSE(stream->AddStreamOutput(StreamOutputType::screen, "video"));
  stream->StartCapture();
  // The failure comes back through DidStopWithError, not through StartCapture.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(delegate.mutex);
    return !delegate.error.empty();
  }));
  std::string error;
  // A stream that failed leaves the system able to list displays.
  EXPECT_TRUE(system.ShareableDisplays(&error).has_value());
}

// The computer's sound: a stream asked for audio records the default output's monitor as planar
// float, and stops recording when the configuration no longer asks for it.
TEST_F(X11CaptureTest, AStreamRecordsTheSoundOnlyWhileItsConfigurationAsks) {
  if (!std::getenv("ULMO_TEST_PULSE")) GTEST_SKIP() << "no private PulseAudio";
  class AudioDelegate : public CaptureStreamDelegate {
   public:
    void DidOutputSample(StreamOutputType type, ScreenSample*, const AudioSample* audio) override {
      if (type != StreamOutputType::audio || !audio) return;
      std::lock_guard lock(mutex);
      ++buffers;
      last = *audio;
      firstLeft = audio->planes[0][0];  // the planes are readable during the call
    }
    void DidStopWithError(const std::string&) override {}
    int Buffers() {
      std::lock_guard lock(mutex);
      return buffers;
    }
    std::mutex mutex;
    int buffers = 0;
    AudioSample last;
    // Starts at 1 so that the silence check cannot pass unless a callback actually wrote a sample.
    float firstLeft = 1;
  } delegate;
  X11Displays displays;
  X11CaptureSystem system(displays);
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  auto stream = system.MakeStream(ContentFilter{CaptureDisplay{0, {0, 0, 64, 64}}}, configuration, &delegate);
  ASSERT_FALSE(stream->AddStreamOutput(StreamOutputType::screen, "video"));
  ASSERT_FALSE(stream->AddStreamOutput(StreamOutputType::audio, "com.ulmohub.audiosamplebufferqueue"));
  stream->StartCapture();
  // The test server's null output hands its monitor data in blocks of up to two seconds.
  for (int i = 0; i < 800 && delegate.Buffers() < 2; ++i) std::this_thread::sleep_for(5ms);
  // Two buffers show that recording continues past the first delivery.
  ASSERT_GE(delegate.Buffers(), 2);
  {
    std::lock_guard lock(delegate.mutex);
    EXPECT_EQ(delegate.last.sampleRate, 48000);
    EXPECT_EQ(delegate.last.channelCount, 2u);
    EXPECT_GT(delegate.last.frameLength, 0u);
    EXPECT_EQ(delegate.firstLeft, 0.0f);  // nothing plays: silence
  }
  configuration.capturesAudio = false;
  // Turning audio off reports success as false; no buffers arrive during the following 50 ms.
  EXPECT_FALSE(stream->UpdateConfiguration(configuration));
  const int after = delegate.Buffers();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delegate.Buffers(), after);
  stream->StopCapture();

  PulseAudioRecorder missing("no_such_source", "audiotest", [](const AudioSample&) {});
  std::string error;
  // A source the server does not know makes Start fail, and the error names that source.
  EXPECT_FALSE(missing.Start(&error));
  EXPECT_NE(error.find("no_such_source"), std::string::npos);
}

}  // namespace
}  // namespace ulmo::testing
