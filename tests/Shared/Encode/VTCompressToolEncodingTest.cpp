// Real encoding through libavcodec/libx264, decoded again with libavcodec's H.264 decoder.
#include <gtest/gtest.h>

#include <chrono>

#include "H264TestDecoder.h"
#include "PacketSink.h"
#include "Shared/Encode/CombineVTCompressTool.h"
#include "Shared/Encode/VTCompressTool.h"
#include "SyntheticScenes.h"
#include "platform/video/linux/AvCodecCompressionSession.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

// Holds one run's packets and, frame by frame, the Y plane of what was fed, for the PSNR checks.
struct Encoded {
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::vector<std::uint8_t>> inputLuma;
};

class RealEncoding : public ::testing::Test {
 protected:
  std::unique_ptr<VTCompressTool> MakeTool() {
    // Encodes through a real libavcodec session, with no desk host.
    auto tool = std::make_unique<VTCompressTool>(nullptr, CreateAvCodecCompressionSession, clock);
    tool->EncodeDataOutputCallback = std::ref(sink);
    return tool;
  }
  // Feeds `frames` pictures a frame interval apart, waiting for each packet, and forces a key
  // frame before frame `forceAt`.
  Encoded Run(VTCompressTool& tool, int width, int height, int frames, int forceAt = -1,
              std::chrono::microseconds interval = 16667us, bool motion = true) {
    Encoded out;
    for (int i = 0; i < frames; ++i) {
      HeapSurface* s = HeapSurface::Make(width, height);
      motion ? PaintMotion(*s, i) : PaintDesktop(*s, i);
      // Luma is taken before the frame is handed over, from the same pixels the encoder gets.
      out.inputLuma.push_back(LumaOf(s->BaseAddress(), width, height));
      if (i == forceAt) tool.ForceKeyFrame();
      // RecordFor adds a reference for the tool, so the test releases its own straight after.
      tool.EncodeFrame(RecordFor(s, 10001));
      s->Release();
      // Waits for the total count, so the sink must be empty when a run starts.
      EXPECT_TRUE(sink.WaitFor(static_cast<std::size_t>(i) + 1)) << "frame " << i;
      // Moves the tool's clock on by one frame; 16667 us is one sixtieth of a second.
      clock.Advance(interval);
    }
    out.packets = sink.Packets();
    return out;
  }

  ManualClock clock;
  PacketSink sink;
};

TEST_F(RealEncoding, EveryFrameDecodesAtSessionSizeWithKeyFramesWhereAsked) {
  struct Case {
    int width, height, frames, forceAt;
  };
  for (const Case c : {Case{1920, 1080, 6, 3}, Case{3872, 2160, 3, 2}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    sink.Clear();
    auto tool = MakeTool();
    // The 1920x1080 case forces a key frame at frame 3, and the 3872x2160 case, the combined
    // grid's size, forces one at frame 2.
    const Encoded e = Run(*tool, c.width, c.height, c.frames, c.forceAt);
    tool->DoStop();
    ASSERT_EQ(e.packets.size(), static_cast<std::size_t>(c.frames));
    H264TestDecoder decoder;
    for (int i = 0; i < c.frames; ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      const auto& p = e.packets[i];
      const EncodeDataHeader h = HeaderOf(p);
      EXPECT_EQ(h.frameIndex, static_cast<std::uint64_t>(i));
      // Type 2 is EncoderModule's KXEncodeType_FullBuffer.
      EXPECT_EQ(h.encodeType, 2);
      EXPECT_EQ(h.encodeHandle, 10001u);
      // The header is 96 bytes, and dataLength counts only the H.264 data after it.
      EXPECT_EQ(h.dataLength, static_cast<std::int32_t>(p.size() - 96));
      EXPECT_EQ(h.width[0], c.width);
      const auto types = NalTypesOf(p);
      const bool key = i == 0 || i == c.forceAt;
      if (key) {
        // The parameter sets lead, then the IDR picture; Baseline is profile_idc 66.
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 7);
        EXPECT_EQ(types[1], 8);
        // Byte 96 + 5 is the first byte after the SPS's 4-byte start code and its 1-byte NAL
        // header, which is where profile_idc sits.
        EXPECT_EQ(p[96 + 5], 66);
        EXPECT_EQ(types.back(), 5);
      } else {
        EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0);
        EXPECT_EQ(std::count(types.begin(), types.end(), 5), 0);
      }
      H264TestDecoder::Picture pic;
      // Every packet goes through one decoder in order, since later frames refer to earlier ones.
      ASSERT_TRUE(decoder.Decode(p.data() + 96, p.size() - 96, pic));
      EXPECT_EQ(pic.width, c.width);
      EXPECT_EQ(pic.height, c.height);
      EXPECT_EQ(pic.keyFrame, key);
      EXPECT_GE(Psnr(pic.y, e.inputLuma[i]), 35.0);
    }
  }
}

// Frames at the encoder's 60 a second carry the bit rate asked for, before and after a change
// between frames.
TEST_F(RealEncoding, BitRateOverThreeHundredFramesFollowsTargetAndChange) {
  constexpr int kW = 640, kH = 360;
  auto tool = MakeTool();
  // The default is given in Mbit/s, so 3 means 3,000,000 bits a second.
  tool->SetDefaultBitrate(3);
  const Encoded e = Run(*tool, kW, kH, 300);
  auto bitsPerSecond = [](const Encoded& enc, std::size_t from, std::size_t to) {
    double bytes = 0;
    for (std::size_t i = from; i < to; ++i) bytes += static_cast<double>(enc.packets[i].size() - 96);
    // Each frame stands for 1/60 s, so 300 frames are 5 s, and payload bytes x 8 / 5 gives bits a
    // second.
    return bytes * 8 / (static_cast<double>(to - from) / 60.0);
  };
  // The rate must come within 20 percent of the target.
  EXPECT_NEAR(bitsPerSecond(e, 0, 300), 3e6, 0.6e6);

  tool->ChangeBitrateLevel(0);  // 3,000,000 - 4 x 500,000 = 1,000,000
  EXPECT_EQ(tool->CurrentBitrate(), 1'000'000);
  sink.Clear();
  const Encoded after = Run(*tool, kW, kH, 120);
  EXPECT_NEAR(bitsPerSecond(after, 0, 120), 1e6, 0.2e6);
  tool->DoStop();
}

TEST_F(RealEncoding, CombinedPictureShowsEachCellsInput) {
  auto tool = std::make_unique<CombineVTCompressTool>(nullptr, CreateAvCodecCompressionSession, clock);
  tool->EncodeDataOutputCallback = std::ref(sink);
  const std::uint32_t colours[4] = {0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffffff};  // BGRA as little-endian words
  for (int slot = 0; slot < 4; ++slot) {
    HeapSurface* s = HeapSurface::Make(1920, 1080);
    PaintSolid(*s, colours[slot]);
    tool->EncodeFrame(RecordFor(s, 10001, slot, 20 + slot));
    s->Release();
  }
  // The first tick is due when the session starts; a second follows the 33 ms advance, and the
  // checks use its packet.
  ASSERT_TRUE(sink.WaitFor(1));  // the tick due at the session's start
  clock.Advance(33ms);
  ASSERT_TRUE(sink.WaitFor(2));
  tool->DoStop();
  const auto packets = sink.Packets();
  H264TestDecoder decoder;
  H264TestDecoder::Picture pic;
  // Packets are decoded in order, and only the last picture stays in pic.
  for (const auto& p : packets) ASSERT_TRUE(decoder.Decode(p.data() + 96, p.size() - 96, pic));
  ASSERT_EQ(pic.width, 3872);
  ASSERT_EQ(pic.height, 2160);
  const EncodeDataHeader h = HeaderOf(packets.back());
  for (int slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_EQ(h.captureHandle[slot], 20 + slot);
    const std::uint32_t c = colours[slot];
    // The expected luma is libyuv's conversion of a single pixel of the slot's colour.
    const int expected = LumaOf(reinterpret_cast<const std::uint8_t*>(&c), 1, 1)[0];
    // Samples well inside each cell: 1000 pixels right of the cell's left edge and halfway down.
    const int x = (slot % 2) * 1936 + 1000, y = (slot / 2) * 1080 + 540;
    EXPECT_NEAR(pic.y[static_cast<std::size_t>(y) * 3872 + x], expected, 3);
    // The 16-pixel column at the left of each cell stays black.
    EXPECT_NEAR(pic.y[static_cast<std::size_t>(y) * 3872 + (slot % 2) * 1936 + 4], 16, 3);
  }
}

// Stopping while frames wait in the session: every surface is back with its owner, and no packet
// leaves once DoStop has returned.
TEST_F(RealEncoding, DoStopWithFramesInFlightReleasesEverySurface) {
  for (bool combined : {false, true}) {
    SCOPED_TRACE(combined ? "combined" : "single");
    sink.Clear();
    std::unique_ptr<VTCompressTool> tool =
        combined ? std::make_unique<CombineVTCompressTool>(nullptr, CreateAvCodecCompressionSession, clock)
                 : MakeTool();
    tool->EncodeDataOutputCallback = std::ref(sink);
    std::vector<HeapSurface*> surfaces;
    for (int i = 0; i < 6; ++i) {
      surfaces.push_back(HeapSurface::Make(1280, 720));
      PaintMotion(*surfaces.back(), i);
      // Slots cycle 0 to 3, and for the combined tool each 33 ms advance lets a tick run after the
      // frame.
      tool->EncodeFrame(RecordFor(surfaces.back(), 10001, i % 4));
      if (combined) clock.Advance(33ms);
    }
    // Stops while frames may still be in the session.
    tool->DoStop();
    const std::size_t sent = sink.Packets().size();
    for (HeapSurface* s : surfaces) {
      // Only the test's reference remains, so the tool and the session have released theirs.
      EXPECT_EQ(s->RetainCountForTesting(), 1);
      s->Release();
    }
    // Destroying the tool must not send anything that was left in the session.
    tool.reset();
    EXPECT_EQ(sink.Packets().size(), sent);
  }
}

}  // namespace
}  // namespace ulmo::testing
