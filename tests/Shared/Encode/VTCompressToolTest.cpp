/*
 * Tests the single-capture encoder on the fake session, together with the two helpers its packets
 * depend on: EncodeDataHeader's 96-byte little-endian layout and AppendNalUnits' rewriting of
 * start codes. The fixture tests feed surfaces, hand fake encoder output back with Deliver, and
 * then read the packets, the fake's submissions and bit-rate settings, and the log. Between them
 * they pin down per-frame headers, key-frame requests, bit-rate arithmetic and limits, refused
 * slots, failed sessions, drops on congestion or a busy session, and what a stopped encoder does
 * with frames.
 */
#include "Shared/Encode/VTCompressTool.h"

#include <gtest/gtest.h>

#include "FakeEncoderFixture.h"
#include "Shared/Encode/EncodeDataHeader.h"
#include "Shared/Encode/NalPacking.h"

namespace ulmo::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Layout by offset: handle at 0, type at 8, data length at 12, frame index at 16 and ltrToken at
// 24. Then come four slots each of capture handles at 32, widths at 48, heights at 64 and
// rotations at 80, 96 bytes in all.
TEST(EncodeDataHeaderTest, WritesEveryFieldAtItsOffsetLittleEndian) {
  EncodeDataHeader h;
  h.encodeHandle = 0x0102030405060708ull;
  h.encodeType = 2;
  h.dataLength = 0x11223344;
  h.frameIndex = 0x8877665544332211ull;
  h.ltrToken = 0;
  for (int i = 0; i < 4; ++i) {
    h.captureHandle[i] = 0x10 + i;
    h.width[i] = 0x780 + i;
    h.height[i] = 0x438 + i;
    h.rotation[i] = -1 - i;
  }
  Bytes expected = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 2, 0, 0, 0, 0x44, 0x33, 0x22, 0x11,
                    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {std::uint8_t(0x10 + i), 0, 0, 0});
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {std::uint8_t(0x80 + i), 0x07, 0, 0});
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {std::uint8_t(0x38 + i), 0x04, 0, 0});
  // Negative rotations are two's complement, so -1 is ff ff ff ff.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {std::uint8_t(0xff - i), 0xff, 0xff, 0xff});
  const auto bytes = h.Bytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
}

TEST(NalPackingTest, EveryUnitLeavesBehindAFourByteStartCode) {
  struct Case {
    const char* name;
    Bytes in;
    bool skipParameterSets;
    Bytes out;
  };
  // Every unit gets a 4-byte start code. Bytes before the first code, zeros trailing a unit and
  // empty units are dropped, while escaped 00 00 03 stays. With skipParameterSets, units of type 7
  // and 8 go, and SEI (6) and IDR (5) stay.
  const Case cases[] = {
      {"empty", {}, false, {}},
      {"shorter than a start code", {0, 0}, false, {}},
      {"a start code and nothing", {0, 0, 0, 1}, false, {}},
      {"one unit, 4-byte code", {0, 0, 0, 1, 0x65, 0xAA}, false, {0, 0, 0, 1, 0x65, 0xAA}},
      {"3-byte codes made 4-byte", {0, 0, 1, 0x41, 0xBB, 0, 0, 1, 0x41, 0xCC}, false,
       {0, 0, 0, 1, 0x41, 0xBB, 0, 0, 0, 1, 0x41, 0xCC}},
      {"mixed codes, several units", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x80}, false,
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x80}},
      {"bytes before the first code dropped", {0xFF, 0x12, 0, 0, 1, 0x41, 0x01}, false, {0, 0, 0, 1, 0x41, 0x01}},
      {"trailing zeros are not the unit's", {0, 0, 1, 0x41, 0x07, 0, 0}, false, {0, 0, 0, 1, 0x41, 0x07}},
      {"empty unit between codes left out", {0, 0, 1, 0, 0, 1, 0x41, 0x09}, false, {0, 0, 0, 1, 0x41, 0x09}},
      {"escaped zeros stay in the unit", {0, 0, 1, 0x41, 0, 0, 3, 1, 0x22}, false, {0, 0, 0, 1, 0x41, 0, 0, 3, 1, 0x22}},
      {"parameter sets skipped when asked", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88},
       true, {0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65, 0x88}},
  };
  for (const Case& c : cases) {
    Bytes out;
    AppendNalUnits(out, c.in.data(), c.in.size(), c.skipParameterSets);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

class VTCompressToolTest : public FakeEncoderFixture {
 protected:
  std::unique_ptr<VTCompressTool> MakeTool(DeskHost* h = nullptr) {
    auto tool = std::make_unique<VTCompressTool>(h, factory, clock);
    tool->EncodeDataOutputCallback = std::ref(sink);
    return tool;
  }
};

TEST_F(VTCompressToolTest, KeyFramesCarryTheParameterSetsAndEveryPacketItsHeader) {
  auto tool = MakeTool();
  // Slot 1 is used so the header checks can tell slot 1 from slot 0.
  EXPECT_EQ(Feed(*tool, 1920, 1080, 1), 1);  // the encoder's reference is gone once submitted
  EXPECT_EQ(Feed(*tool, 1920, 1080, 1), 1);
  // The key frame as the encoder writes it: its own parameter sets (left out: the session's go in
  // front), then slices behind mixed start codes.
  ASSERT_TRUE(Deliver({0, 0, 0, 1, 0x67, 0x99, 0, 0, 1, 0x68, 0x98, 0, 0, 1, 0x65, 0xA1, 0, 0, 0, 1, 0x65, 0xA2}, true));
  ASSERT_TRUE(Deliver({0, 0, 1, 0x41, 0xB1}, false));
  const auto packets = sink.Packets();
  ASSERT_EQ(packets.size(), 2u);
  // The session's parameter sets come first, then both slices of the key frame, each behind a
  // 4-byte code.
  const Bytes keyNal = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                        0, 0, 0, 1, 0x65, 0xA1, 0, 0, 0, 1, 0x65, 0xA2};
  EXPECT_EQ(Bytes(packets[0].begin() + 96, packets[0].end()), keyNal);
  EXPECT_EQ(Bytes(packets[1].begin() + 96, packets[1].end()), (Bytes{0, 0, 0, 1, 0x41, 0xB1}));
  for (std::size_t i = 0; i < 2; ++i) {
    const EncodeDataHeader h = HeaderOf(packets[i]);
    EXPECT_EQ(h.encodeHandle, 10001u);
    EXPECT_EQ(h.encodeType, 2);
    // frameIndex counts packets from 0.
    EXPECT_EQ(h.frameIndex, i);
    EXPECT_EQ(h.dataLength, static_cast<std::int32_t>(packets[i].size() - 96));
    EXPECT_EQ(h.captureHandle[1], 7);
    EXPECT_EQ(h.width[1], 1920);
    EXPECT_EQ(h.height[1], 1080);
    EXPECT_EQ(h.width[0], 0);
  }
  // The key frame went out as data type 5 on channel 0.
  EXPECT_EQ(sink.TypesAndChannels()[0], std::make_pair(5, 0));
  EXPECT_EQ(LogCount("Send I frame"), 1u);
  EXPECT_EQ(LogCount("0 is I frame"), 1u);
}

TEST_F(VTCompressToolTest, EachFramesHeaderDescribesThatFrameAndSlotsAccumulate) {
  auto tool = MakeTool();
  Feed(*tool, 640, 480, 0);
  Feed(*tool, 320, 240, 2);  // another size still goes to the first session
  ASSERT_TRUE(Deliver({0, 0, 1, 0x41, 1}, false));
  ASSERT_TRUE(Deliver({0, 0, 1, 0x41, 2}, false));
  const auto packets = sink.Packets();
  const EncodeDataHeader first = HeaderOf(packets[0]), second = HeaderOf(packets[1]);
  EXPECT_EQ(first.width[2], 0);  // the later frame did not rewrite the earlier frame's header
  EXPECT_EQ(second.width[0], 640);
  EXPECT_EQ(second.width[2], 320);
  EXPECT_EQ(second.height[2], 240);
  std::lock_guard lock(fake->mutex);
  EXPECT_EQ(fake->created.size(), 1u);
  // The second submission keeps its picture's own width and presentation time 1.
  EXPECT_EQ(fake->submissions[1].pictureWidth, 320);
  EXPECT_EQ(fake->submissions[1].presentationTime, 1);
}

TEST_F(VTCompressToolTest, KeyFrameRequestsBeforeAFrameForceOneKeyFrame) {
  auto tool = MakeTool();
  Feed(*tool, 64, 64);
  tool->ForceKeyFrame();
  // Two requests before one frame force only one key frame, and the flag clears once it is used.
  tool->ForceKeyFrame();
  Feed(*tool, 64, 64);
  Feed(*tool, 64, 64);
  ASSERT_EQ(Submissions(), 3u);
  EXPECT_FALSE(SubmissionAt(0).forceKeyFrame);
  EXPECT_TRUE(SubmissionAt(1).forceKeyFrame);
  EXPECT_FALSE(SubmissionAt(2).forceKeyFrame);
}

// Defaults are in Mbit/s and must lie in 1 to 1000. A level sets the current rate to the default
// plus (level - 4) x 500,000 and is refused below 1,000,000. Each change reaches the session as a
// bit rate plus a data-rate limit of rate x 3 / 20 bytes over 1.0 s, so 20,000,000 gives
// 3,000,000. A value equal to the current one sends nothing.
TEST_F(VTCompressToolTest, BitRateRules) {
  struct Step {
    enum Kind { Default, Level } kind;
    std::int32_t value;
    std::int64_t defaultAfter;
    std::int64_t currentAfter;
    std::int64_t appliedToSession;  // 0: nothing reaches the session
  };
  const Step steps[] = {
      {Step::Default, 30, 30'000'000, 30'000'000, 0},           // the current default: nothing
      {Step::Default, 20, 20'000'000, 20'000'000, 20'000'000},  // data-rate cap 3,000,000 bytes
      {Step::Level, 4, 20'000'000, 20'000'000, 0},              // level 4 is the default itself
      {Step::Level, 0, 20'000'000, 18'000'000, 18'000'000},
      {Step::Level, 7, 20'000'000, 21'500'000, 21'500'000},
      {Step::Default, 0, 20'000'000, 21'500'000, 0},     // refused: below 1 Mbit/s
      {Step::Default, -5, 20'000'000, 21'500'000, 0},    // refused
      {Step::Default, 1001, 20'000'000, 21'500'000, 0},  // refused: above 1000 Mbit/s
      {Step::Default, 2148, 20'000'000, 21'500'000, 0},  // would overflow 32 bits: refused
      {Step::Level, -34, 20'000'000, 1'000'000, 1'000'000},  // 20M - 38 x 0.5M: the lowest allowed
      {Step::Level, -35, 20'000'000, 1'000'000, 0},          // 0.5M: refused
      {Step::Level, -36, 20'000'000, 1'000'000, 0},          // 0: refused, never zero or below
      {Step::Level, INT32_MIN, 20'000'000, 1'000'000, 0},
      {Step::Level, INT32_MAX, 20'000'000, 1'000'000, 0},
  };
  auto tool = MakeTool();
  // A session must exist for changes to reach it.
  Feed(*tool, 64, 64);
  std::size_t applied = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE((s.kind == Step::Default ? "default " : "level ") + std::to_string(s.value));
    if (s.kind == Step::Default)
      tool->SetDefaultBitrate(s.value);
    else
      tool->ChangeBitrateLevel(s.value);
    // The default changes only through SetDefaultBitrate; levels move only the current rate.
    EXPECT_EQ(tool->DefaultBitrate(), s.defaultAfter);
    EXPECT_EQ(tool->CurrentBitrate(), s.currentAfter);
    std::lock_guard lock(fake->mutex);
    if (s.appliedToSession) {
      ASSERT_EQ(fake->bitRates.size(), applied + 1);
      EXPECT_EQ(fake->bitRates.back(), s.appliedToSession);
      // 3/20 of the bit rate is the rate in bytes per second plus 20 percent.
      EXPECT_EQ(fake->limits.back().first, s.appliedToSession * 3 / 20);
      EXPECT_EQ(fake->limits.back().second, 1.0);
      applied = fake->bitRates.size();
    } else {
      EXPECT_EQ(fake->bitRates.size(), applied);
    }
  }
}

TEST_F(VTCompressToolTest, BitRateLevelKeepsTheOldRateWhenTheCapIsRefused) {
  auto tool = MakeTool();
  tool->ChangeBitrateLevel(0);  // no session yet: only values
  EXPECT_EQ(tool->CurrentBitrate(), 30'000'000);
  Feed(*tool, 64, 64);
  // The fake refuses the data-rate limit, so level 0's 28,000,000 is logged with the result and
  // 30,000,000 is kept.
  fake->limitStatus = -1;
  tool->ChangeBitrateLevel(0);
  EXPECT_EQ(tool->CurrentBitrate(), 30'000'000);
  EXPECT_EQ(LogCount("Change bitrate level to 0, set default bitrate as 28000000, result -1"), 1u);
}

TEST_F(VTCompressToolTest, RefusedSlotsAndFailedSessionsReleaseFramesAndLogOnce) {
  {
    auto tool = MakeTool();
    // Each refused frame is released at once, and the log line appears once for all three.
    for (int slot : {4, -1, 1 << 30}) EXPECT_EQ(Feed(*tool, 64, 64, slot), 1);
    EXPECT_EQ(Submissions(), 0u);
    EXPECT_EQ(LogCount("refused: slots are 0 to 3"), 1u);
  }
  struct Case {
    const char* name;
    int width, height, createStatus;
    std::size_t factoryCalls;
  };
  // A zero width is refused before the factory is asked. A factory error of -12 is met once, and
  // later frames do not retry.
  for (const Case c : {Case{"zero size", 0, 1080, 0, 0}, Case{"session refused", 640, 480, -12, 1}}) {
    SCOPED_TRACE(c.name);
    // A fresh fake and factory for each case, replaced before MakeTool takes them.
    fake = std::make_shared<FakeCompressionSession::Shared>();
    fake->createStatus = c.createStatus;
    factory = FakeCompressionSession::Factory(fake);
    logs->Clear();
    auto tool = MakeTool();
    for (int i = 0; i < 3; ++i) {
      HeapSurface* s = HeapSurface::Make(64, 64);
      CaptureFrameRecord r = RecordFor(s, 10001);
      r.width = c.width;  // the size the session is made for
      r.height = c.height;
      tool->EncodeFrame(r);
      // Even on failure, the tool keeps no reference.
      EXPECT_EQ(s->RetainCountForTesting(), 1);
      s->Release();
    }
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(fake->created.size(), c.factoryCalls);
    EXPECT_EQ(logs->Count("Create compress session failed"), 1u);
  }
}

TEST_F(VTCompressToolTest, OddSizesGetAnEvenSession) {
  auto tool = MakeTool();
  Feed(*tool, 1365, 767);
  std::lock_guard lock(fake->mutex);
  ASSERT_EQ(fake->created.size(), 1u);
  EXPECT_EQ(fake->created[0].width, 1365);  // the session pads; the picture keeps its size
  ASSERT_EQ(fake->submissions.size(), 1u);
  EXPECT_EQ(fake->submissions[0].pictureWidth, 1365);
}

TEST_F(VTCompressToolTest, CongestedLinkDropsFramesBeforeEncodingAndResumesWithAKeyFrame) {
  auto tool = MakeTool(&host);
  Feed(*tool, 64, 64);
  // While the host reports congestion, frames are released without reaching the session.
  host.congested = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Feed(*tool, 64, 64), 1);
  EXPECT_EQ(Submissions(), 1u);
  host.congested = false;
  Feed(*tool, 64, 64);
  Feed(*tool, 64, 64);
  ASSERT_EQ(Submissions(), 3u);
  // The first frame after congestion is forced to a key frame, and the next is not.
  EXPECT_TRUE(SubmissionAt(1).forceKeyFrame);
  EXPECT_FALSE(SubmissionAt(2).forceKeyFrame);
  EXPECT_EQ(tool->DroppedFrames(), 3u);
  // One log line sums up the drops.
  EXPECT_EQ(LogCount("Dropped 3 frames before encoding"), 1u);
}

TEST_F(VTCompressToolTest, BusySessionDropsTheFrameAndKeepsTheKeyFrameRequest) {
  auto tool = MakeTool();
  Feed(*tool, 64, 64);
  tool->ForceKeyFrame();
  // A busy session turns the frame away, and the key-frame request stays for the next frame that
  // is submitted.
  fake->busy = true;
  EXPECT_EQ(Feed(*tool, 64, 64), 1);
  fake->busy = false;
  Feed(*tool, 64, 64);
  ASSERT_EQ(Submissions(), 2u);
  EXPECT_TRUE(SubmissionAt(1).forceKeyFrame);
  EXPECT_EQ(tool->DroppedFrames(), 1u);
}

TEST_F(VTCompressToolTest, StoppedEncoderReleasesFramesAndNeverMakesAnotherSession) {
  auto tool = MakeTool();
  tool->DoStop();  // before any session
  EXPECT_EQ(Feed(*tool, 64, 64), 1);
  // A tool stopped before its first frame never makes a session.
  EXPECT_TRUE(fake->created.empty());
  auto second = MakeTool();
  Feed(*second, 64, 64);
  second->DoStop();
  // Stopping invalidates the session the tool made.
  EXPECT_TRUE(fake->invalidated);
  EXPECT_EQ(Feed(*second, 64, 64), 1);
  EXPECT_EQ(Submissions(), 1u);
  // Output delivered after the stop is not accepted.
  EXPECT_FALSE(Deliver({0, 0, 1, 0x41}, false));
  // One stop line for each tool.
  EXPECT_EQ(LogCount("Encode module stop"), 2u);
}

}  // namespace
}  // namespace ulmo::testing
