/*
 * Checks the combining encoder, which lays up to four captures into a 2x2 grid of 1936x1080 cells
 * in one 3872x2160 picture and encodes that picture on a clock tick rather than once per capture.
 * PlaceInCell is tested on its own. The fixture tests push frames through the fake compression
 * session, then read back the submitted pictures' pixels and the packets in the sink. A
 * ManualClock decides when ticks fall: the first comes due as soon as a capture arrives, and each
 * later one follows a 33 ms advance.
 */
#include "Shared/Encode/CombineVTCompressTool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeEncoderFixture.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;
using Combine = CombineVTCompressTool;

// Each frame sits against its cell's right and bottom edges. For example, slot 3 at 1280x720 gives
// x = 1936 + (1936 - 1280) = 2592 and y = 1080 + (1080 - 720) = 1440. A frame larger than a cell
// fills the whole cell, while slots outside 0 to 3 and empty sizes give no placement.
TEST(CombinePlacementTest, FramesSitAgainstTheirCellsRightAndBottomEdgesClippedToTheCell) {
  struct Case {
    int slot, w, h;
    std::optional<Combine::Placement> expected;
  };
  const Case cases[] = {
      {0, 1920, 1080, Combine::Placement{16, 0, 1920, 1080}},
      {1, 1920, 1080, Combine::Placement{1952, 0, 1920, 1080}},
      {2, 1936, 1080, Combine::Placement{0, 1080, 1936, 1080}},
      {3, 1280, 720, Combine::Placement{2592, 1440, 1280, 720}},
      {3, 2560, 1440, Combine::Placement{1936, 1080, 1936, 1080}},  // larger than the cell: clipped
      {1, 1, 1, Combine::Placement{3871, 1079, 1, 1}},
      {4, 640, 480, std::nullopt},
      {-1, 640, 480, std::nullopt},
      {0, 0, 480, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.slot) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto p = Combine::PlaceInCell(c.slot, c.w, c.h);
    ASSERT_EQ(p.has_value(), c.expected.has_value());
    if (!p) continue;
    EXPECT_EQ(p->x, c.expected->x);
    EXPECT_EQ(p->y, c.expected->y);
    EXPECT_EQ(p->width, c.expected->width);
    EXPECT_EQ(p->height, c.expected->height);
  }
}

class CombineVTCompressToolTest : public FakeEncoderFixture {
 protected:
  void SetUp() override {
    FakeEncoderFixture::SetUp();
    // The fake keeps each submitted picture so PixelAt can read it back.
    fake->keepPictures = true;
    tool = std::make_unique<Combine>(nullptr, factory, clock);
    // std::ref makes the tool call the fixture's own sink, whose packets the tests then read.
    tool->EncodeDataOutputCallback = std::ref(sink);
  }
  void TearDown() override {
    tool.reset();
    FakeEncoderFixture::TearDown();
  }
  // Ticks run on the encoder's own queue.
  bool WaitSubmissions(std::size_t n) {
    // Polls for about a second (500 x 2 ms), because the tick submits from the encoder's queue and
    // not from the test's thread.
    for (int i = 0; i < 500; ++i) {
      if (Submissions() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::uint32_t PixelAt(std::size_t picture, int x, int y) {
    std::lock_guard lock(fake->mutex);
    std::uint32_t px;
    // Reads the picture as BGRA with 3872 pixels a row and no padding, so pixel (x, y) starts at
    // byte (y x 3872 + x) x 4.
    std::memcpy(&px, fake->pictures.at(picture).data() + (static_cast<std::size_t>(y) * 3872 + x) * 4, 4);
    return px;
  }

  std::unique_ptr<Combine> tool;
};

TEST_F(CombineVTCompressToolTest, OneCaptureFillsItsCellAndTheTimerEncodesTheWholePicture) {
  Feed(*tool, 1920, 1080, 0, 0xff112233);
  ASSERT_TRUE(WaitSubmissions(1));  // the first tick is due at once
  {
    std::lock_guard lock(fake->mutex);
    ASSERT_EQ(fake->created.size(), 1u);
    // The session is made for the whole grid, not for the capture's size, and its frame rate works
    // out to 1000/33, one frame per 33 ms tick.
    EXPECT_EQ(fake->created[0].width, 3872);
    EXPECT_EQ(fake->created[0].height, 2160);
    EXPECT_EQ(fake->created[0].frameRateNum * 33, fake->created[0].frameRateDen * 1000);
  }
  // These check both sides of the cell's edges: column 15 lies in the strip left of a 1920-wide
  // frame (1936 - 1920 = 16), while column 1936 and row 1080 belong to other cells.
  EXPECT_EQ(PixelAt(0, 15, 0), 0u);
  EXPECT_EQ(PixelAt(0, 16, 0), 0xff112233u);
  EXPECT_EQ(PixelAt(0, 1935, 1079), 0xff112233u);
  EXPECT_EQ(PixelAt(0, 1936, 0), 0u);
  EXPECT_EQ(PixelAt(0, 16, 1080), 0u);
  ASSERT_TRUE(Deliver({0, 0, 1, 0x41, 1}, false));
  // The header lists slot 0's capture, with handle 7 from RecordFor, and leaves the three empty
  // slots all zero.
  const EncodeDataHeader h = HeaderOf(sink.Packets().at(0));
  EXPECT_EQ(h.width[0], 1920);
  EXPECT_EQ(h.captureHandle[0], 7);
  for (int slot = 1; slot < 4; ++slot) EXPECT_EQ(h.width[slot] | h.height[slot] | h.captureHandle[slot], 0);
}

TEST_F(CombineVTCompressToolTest, TicksWithoutNewFramesEncodeAgainAndServeKeyFrameRequests) {
  Feed(*tool, 1280, 720, 3, 0xff00ff00);
  ASSERT_TRUE(WaitSubmissions(1));
  // The request comes after the first tick, so only the second submission carries the key-frame
  // flag.
  tool->ForceKeyFrame();
  clock.Advance(33ms);
  ASSERT_TRUE(WaitSubmissions(2));
  clock.Advance(33ms);
  ASSERT_TRUE(WaitSubmissions(3));
  EXPECT_FALSE(SubmissionAt(0).forceKeyFrame);
  EXPECT_TRUE(SubmissionAt(1).forceKeyFrame);
  EXPECT_FALSE(SubmissionAt(2).forceKeyFrame);
  // Presentation time counts ticks: 0, 1, 2.
  EXPECT_EQ(SubmissionAt(2).presentationTime, 2);
  // A tick without a new capture still encodes the frame already copied; cell 3's 1280x720 frame
  // starts at x = 2592.
  EXPECT_EQ(PixelAt(2, 2592, 1440), 0xff00ff00u);
  EXPECT_EQ(PixelAt(2, 2591, 1440), 0u);
  EXPECT_EQ(LogCount("Set froce I frame to encoder"), 1u);
}

TEST_F(CombineVTCompressToolTest, EachTicksPacketKeepsTheHeaderOfItsTick) {
  Feed(*tool, 640, 480, 0);
  ASSERT_TRUE(WaitSubmissions(1));
  // Slot 1 arrives after the first tick's submission but before that tick's packet is delivered.
  // Because the first packet still shows slot 1 empty, each packet must carry the header taken at
  // its own tick.
  Feed(*tool, 800, 600, 1);  // after the first tick, before its output
  clock.Advance(33ms);
  ASSERT_TRUE(WaitSubmissions(2));
  ASSERT_TRUE(Deliver({0, 0, 1, 0x41, 1}, false));
  ASSERT_TRUE(Deliver({0, 0, 1, 0x41, 2}, false));
  const auto packets = sink.Packets();
  EXPECT_EQ(HeaderOf(packets[0]).width[1], 0);
  EXPECT_EQ(HeaderOf(packets[1]).width[1], 800);
  EXPECT_EQ(HeaderOf(packets[1]).frameIndex, 1u);
}

TEST_F(CombineVTCompressToolTest, OversizedFramesAreClippedAndBadSlotsRefused) {
  Feed(*tool, 2600, 1500, 3, 0xff0000ff);
  // Slot 4 is refused at once; a count of 1 means the tool kept no reference.
  EXPECT_EQ(Feed(*tool, 640, 480, 4, 0xffffffff), 1);
  ASSERT_TRUE(WaitSubmissions(1));
  // The 2600x1500 frame is clipped to slot 3's cell and fills it from (1936, 1080) to (3871,
  // 2159). The pixel just left of that belongs to the empty slot 2.
  EXPECT_EQ(PixelAt(0, 1936, 1080), 0xff0000ffu);
  EXPECT_EQ(PixelAt(0, 3871, 2159), 0xff0000ffu);
  EXPECT_EQ(PixelAt(0, 1935, 1080), 0u);
  EXPECT_EQ(LogCount("refused: slots are 0 to 3"), 1u);
}

// Captures arrive faster than the 33 ms tick: a slot's frames wait uncopied, each replaced one goes
// back to its capture at once, and the tick copies only the latest and then lets it go.
TEST_F(CombineVTCompressToolTest, OnlyTheLatestCaptureOfASlotIsCopiedAtTheTick) {
  Feed(*tool, 640, 480, 0, 0xff000001);
  ASSERT_TRUE(WaitSubmissions(1));
  std::vector<HeapSurface*> frames;
  for (std::uint32_t colour : {0xff000002u, 0xff000003u, 0xff000004u}) {
    frames.push_back(HeapSurface::Make(640, 480));
    PaintSolid(*frames.back(), colour);
    tool->EncodeFrame(RecordFor(frames.back(), 10001, 0));
  }
  // A replaced frame goes back as soon as a newer one arrives, leaving only the test's reference.
  EXPECT_EQ(frames[0]->RetainCountForTesting(), 1);
  EXPECT_EQ(frames[1]->RetainCountForTesting(), 1);
  EXPECT_EQ(frames[2]->RetainCountForTesting(), 2);  // waits for the tick
  clock.Advance(33ms);
  ASSERT_TRUE(WaitSubmissions(2));
  // Cell 0's 640x480 frame starts at (1936 - 640, 1080 - 480) = (1296, 600).
  EXPECT_EQ(PixelAt(1, 1296, 600), 0xff000004u);
  EXPECT_EQ(frames[2]->RetainCountForTesting(), 1);
  // A tick with nothing new encodes the cell as it stands.
  clock.Advance(33ms);
  ASSERT_TRUE(WaitSubmissions(3));
  EXPECT_EQ(PixelAt(2, 1296, 600), 0xff000004u);
  for (HeapSurface* s : frames) s->Release();
}

// Stopping lets go of every capture still waiting for a tick.
TEST_F(CombineVTCompressToolTest, StopReleasesTheCapturesWaitingForATick) {
  Feed(*tool, 640, 480, 0);
  ASSERT_TRUE(WaitSubmissions(1));
  HeapSurface* waiting = HeapSurface::Make(640, 480);
  // Slot 2's frame waits uncopied, because no tick has run since it arrived.
  tool->EncodeFrame(RecordFor(waiting, 10001, 2));
  EXPECT_EQ(waiting->RetainCountForTesting(), 2);
  tool->DoStop();
  EXPECT_EQ(waiting->RetainCountForTesting(), 1);
  waiting->Release();
}

TEST_F(CombineVTCompressToolTest, AfterStopNoTickRunsAndFramesAreReleasedWithTheError) {
  Feed(*tool, 640, 480, 0);
  ASSERT_TRUE(WaitSubmissions(1));
  tool->DoStop();
  EXPECT_TRUE(fake->invalidated);
  // After the stop, a frame is released straight away, and a 100 ms advance, three ticks' worth,
  // submits nothing.
  EXPECT_EQ(Feed(*tool, 640, 480, 0), 1);
  clock.Advance(100ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Submissions(), 1u);
  EXPECT_EQ(LogCount("Mtl component are nil"), 1u);
  EXPECT_EQ(LogCount("CombineVTCompressTool stop submitting"), 1u);
}

}  // namespace
}  // namespace ulmo::testing
