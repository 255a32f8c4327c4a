#include "tests/streaming/capture/CaptureModuleFixture.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;
using FrameForcingTest = CaptureModuleTest;

TEST_F(FrameForcingTest, TheBlockWindowIsShownAtMostElevenTimesUntilAFrameArrives) {
  StartCapture(displays.MainDisplayID(), 1);
  ASSERT_NE(WaitForStream(), nullptr);
  for (int i = 0; i < 60; ++i) {
    clock.Advance(1s);
    module->DrainForTesting();
  }
  EXPECT_EQ(shows.load(), 11);
  EXPECT_EQ(hides.load(), 11);
  EXPECT_EQ(capture.ForcedFrames(), 11);
  EXPECT_EQ(module->ForceFrameRefreshCount(), 10);
  EXPECT_EQ(Logged("ForceNewFrame: Show 10"), 1u);
  EXPECT_EQ(Logged("ForceNewFrame: Show 11"), 0u);

  // A second capture forces nothing; after a release the next first capture forces again.
  Run(CreateCaptureCommand(displays.MainDisplayID()), 2);
  clock.Advance(5s);
  module->DrainForTesting();
  EXPECT_EQ(shows.load(), 11);
  module->ReleaseAllCaptures();
  EXPECT_EQ(module->ForceFrameRefreshCount(), 0);
  StartCapture(displays.MainDisplayID(), 1);
  clock.Advance(1s);
  module->DrainForTesting();
  EXPECT_EQ(shows.load(), 12);
}

TEST_F(FrameForcingTest, AFrameStopsForcingButNotWhilePausedOrWithoutAnEncoder) {
  StartCapture(displays.MainDisplayID(), 1);
  FakeCaptureStream* stream = WaitForStream();
  ASSERT_NE(stream, nullptr);
  // Pushes one frame and waits until the frame loop is done with it.
  auto pushFrame = [&] {
    HeapSurface* surface = HeapSurface::Make(4, 4);
    surface->Retain();
    stream->PushCompleteFrame(surface);
    EXPECT_TRUE(WaitUntil([&] { return surface->RetainCountForTesting() == 1; }));
    surface->Release();
  };
  // No encode handle yet: the capture passes nothing on.
  pushFrame();
  clock.Advance(3s);
  module->DrainForTesting();
  EXPECT_EQ(shows.load(), 1);
  EXPECT_EQ(module->ForceFrameRefreshCount(), 1);

  // Paused: the frame is dropped before it counts.
  Run(EncodeInfoCommand(1, 5, 0));
  module->OnClientStatusChanged(1);
  pushFrame();
  EXPECT_TRUE(host.OfType(201).empty());
  clock.Advance(3s);
  module->DrainForTesting();
  EXPECT_EQ(shows.load(), 2);
  EXPECT_EQ(module->ForceFrameRefreshCount(), 2);

  // Resumed: the frame reaches the encoder and ends the forcing.
  module->OnClientStatusChanged(0);
  pushFrame();
  EXPECT_EQ(host.OfType(201).size(), 1u);
  clock.Advance(20s);
  module->DrainForTesting();
  EXPECT_EQ(shows.load(), 3);  // the show already queued, then no more
  EXPECT_EQ(module->ForceFrameRefreshCount(), 2);
}

TEST_F(FrameForcingTest, TheFrameRecordCarriesOneSurfaceReferenceToItsConsumer) {
  HeapSurface* surface = HeapSurface::Make(8, 8);
  surface->Retain();  // the test's own look at it
  host.onModuleData = [&](std::int32_t type, std::int32_t, const std::uint8_t* bytes, std::int32_t length) {
    if (type != 201) return;
    auto record = CaptureFrameRecord::Decode(bytes, static_cast<std::size_t>(length));
    ASSERT_TRUE(record.has_value());
    // The frame loop's reference, the record's and, on the first frame, the test's.
    if (record->surface == surface) {
      EXPECT_EQ(surface->RetainCountForTesting(), 3);
    }
    record->TakeSurface();  // the consumer releases its reference
  };
  displays.physical[0].bounds = DisplayRect{0, 0, 1920.9, 1080.5};
  StartCapture(displays.MainDisplayID(), 5);
  FakeCaptureStream* stream = WaitForStream();
  ASSERT_NE(stream, nullptr);
  Run(EncodeInfoCommand(5, 0x1122334455667788ull, 2));

  stream->PushCompleteFrame(surface);
  stream->PushCompleteFrame(HeapSurface::Make(8, 8));
  ASSERT_TRUE(WaitUntil([&] { return host.OfType(201).size() == 2; }));
  auto records = host.OfType(201);
  EXPECT_EQ(records[0].dataChannel, 5);
  CaptureFrameRecord expected;
  expected.captureHandle = 5;
  expected.encodeHandle = 0x1122334455667788ull;
  expected.encodeSlot = 2;
  expected.surface = surface;
  expected.frameIndex = 0;
  expected.captureFrameCount = 0;
  expected.width = 1920;
  expected.height = 1080;
  auto e = expected.Encode();
  EXPECT_EQ(records[0].bytes, std::vector<std::uint8_t>(e.begin(), e.end()));
  EXPECT_EQ(wire::ReadUInt64(&records[1].bytes[56]), 1u);  // the capture's own count goes on
  // The frame loop and the consumer have both let go: only the test's reference is left.
  ASSERT_TRUE(WaitUntil([&] { return surface->RetainCountForTesting() == 1; }));
  surface->Release();
}

TEST_F(FrameForcingTest, ClientStatusMovesMirroringAfterASecondAndOtherValuesChangeNothing) {
  displays.physical = {DisplayInfo{10, {0, 0, 1920, 1080}, true, false, 7}};
  const DisplayID v = CreateMonitor(0);
  module->UpdateMonitorList();
  module->OnClientStatusChanged(1);
  module->DrainForTesting();
  EXPECT_TRUE(displays.configurations.empty());
  clock.Advance(1s);
  module->DrainForTesting();
  ASSERT_EQ(displays.configurations.size(), 2u);  // reset: unmirror, then mirror the physical one
  EXPECT_EQ(displays.MirrorMaster(v), std::optional<DisplayID>(10));

  module->OnClientStatusChanged(2);
  clock.Advance(2s);
  module->DrainForTesting();
  EXPECT_EQ(displays.configurations.size(), 2u);

  module->OnClientStatusChanged(0);
  clock.Advance(1s);
  module->DrainForTesting();
  ASSERT_EQ(displays.configurations.size(), 3u);
  EXPECT_EQ(displays.MirrorMaster(10), std::optional<DisplayID>(v));
}

}  // namespace
}  // namespace ulmo::testing
