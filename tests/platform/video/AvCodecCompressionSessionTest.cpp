#include "platform/video/linux/AvCodecCompressionSession.h"

#include "tests/Shared/Encode/H264TestDecoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sched.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace ulmo {
namespace {

using namespace std::chrono_literals;

struct CountedRef final : FrameReference {
  explicit CountedRef(std::atomic<int>& live) : live(live) { ++live; }
  ~CountedRef() override { --live; }
  std::atomic<int>& live;
};

struct Outputs {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::size_t> sizes;
  std::vector<bool> withRef;
  VideoOutputCallback Callback() {
    return [this](const EncodedVideoFrame& f, std::unique_ptr<FrameReference> ref) {
      std::lock_guard lock(mutex);
      sizes.push_back(f.size);
      withRef.push_back(ref != nullptr);
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return sizes.size() >= n; });
  }
};

std::vector<std::uint8_t> Noise(int w, int h, unsigned seed) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    px[i] = static_cast<std::uint8_t>(((i / 4) % static_cast<std::size_t>(w)) / 3 + (seed >> 29));
  }
  return px;
}

TEST(AvCodecCompressionSessionTest, RefusesSizesAndRatesItCannotEncode) {
  Outputs out;
  VideoSessionSettings s;
  for (auto [w, h] : {std::pair{0, 480}, std::pair{640, 0}, std::pair{-2, 480}}) {
    s.width = w;
    s.height = h;
    const auto made = CreateAvCodecCompressionSession(s, out.Callback());
    EXPECT_EQ(made.session, nullptr);
    EXPECT_NE(made.status, 0);
  }
  s.width = 641;
  s.height = 361;
  s.averageBitRate = 0;
  EXPECT_EQ(CreateAvCodecCompressionSession(s, out.Callback()).session, nullptr);
  s.averageBitRate = 2'000'000;
  const auto made = CreateAvCodecCompressionSession(s, out.Callback());
  ASSERT_NE(made.session, nullptr);
  EXPECT_EQ(made.session->Width(), 642);  // padded to even
  EXPECT_EQ(made.session->Height(), 362);
  const auto px = Noise(641, 361, 1);
  EXPECT_EQ(made.session->EncodeFrame({px.data(), 641 * 4, 641, 361}, 0, false, nullptr),
            VideoCompressionSession::Submit::Accepted);
  EXPECT_TRUE(out.WaitFor(1));
}

// Frames handed over faster than they are encoded: the session holds a bounded number, refuses
// the rest before doing anything with them, and answers every frame it took exactly once.
TEST(AvCodecCompressionSessionTest, BoundsFramesInFlightAndDropsNothingItTook) {
  Outputs out;
  std::atomic<int> live{0};
  VideoSessionSettings s;
  s.width = 1280;
  s.height = 720;
  auto made = CreateAvCodecCompressionSession(s, out.Callback());
  ASSERT_NE(made.session, nullptr);
  const auto px = Noise(1280, 720, 2);
  std::size_t accepted = 0, busy = 0;
  for (int i = 0; i < 40; ++i) {
    const auto r = made.session->EncodeFrame({px.data(), 1280 * 4, 1280, 720}, i, false,
                                             std::make_unique<CountedRef>(live));
    (r == VideoCompressionSession::Submit::Accepted ? accepted : busy)++;
    EXPECT_LE(live.load(), static_cast<int>(kMaxVideoFramesInFlight) + 1);
  }
  ASSERT_TRUE(out.WaitFor(accepted));
  EXPECT_EQ(accepted + busy, 40u);
  EXPECT_GE(accepted, 2u);
  std::lock_guard lock(out.mutex);
  EXPECT_EQ(out.sizes.size(), accepted);
  for (bool r : out.withRef) EXPECT_TRUE(r);
}

// Invalidate with frames waiting: they are dropped with their references, no output runs after it
// returns, and later frames are refused.
TEST(AvCodecCompressionSessionTest, InvalidateDropsWaitingFramesAndEndsOutput) {
  Outputs out;
  std::atomic<int> live{0};
  VideoSessionSettings s;
  s.width = 1920;
  s.height = 1080;
  auto made = CreateAvCodecCompressionSession(s, out.Callback());
  ASSERT_NE(made.session, nullptr);
  const auto px = Noise(1920, 1080, 3);
  for (int i = 0; i < 4; ++i)
    made.session->EncodeFrame({px.data(), 1920 * 4, 1920, 1080}, i, false, std::make_unique<CountedRef>(live));
  made.session->Invalidate();
  std::size_t delivered = 0;
  {
    std::lock_guard lock(out.mutex);
    delivered = out.sizes.size();
  }
  EXPECT_EQ(made.session->EncodeFrame({px.data(), 1920 * 4, 1920, 1080}, 9, false, std::make_unique<CountedRef>(live)),
            VideoCompressionSession::Submit::Invalid);
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(out.mutex);
  EXPECT_EQ(out.sizes.size(), delivered);
  made.session.reset();
  EXPECT_EQ(live.load(), 0);
}

// The combined encoder's 33 ms beat: at 1000/33 frames a second the stream carries the target.
TEST(AvCodecCompressionSessionTest, BitRateHoldsAtAThirtyThreeMillisecondBeat) {
  Outputs out;
  VideoSessionSettings s;
  s.width = 640;
  s.height = 360;
  s.frameRateNum = 1000;
  s.frameRateDen = 33;
  s.averageBitRate = 2'000'000;
  s.dataRateLimitBytes = 2'000'000 / 8 * 12 / 10;
  auto made = CreateAvCodecCompressionSession(s, out.Callback());
  ASSERT_NE(made.session, nullptr);
  for (int i = 0; i < 300; ++i) {
    const auto px = Noise(640, 360, static_cast<unsigned>(i) * 7919u);
    ASSERT_EQ(made.session->EncodeFrame({px.data(), 640 * 4, 640, 360}, i, false, nullptr),
              VideoCompressionSession::Submit::Accepted);
    ASSERT_TRUE(out.WaitFor(static_cast<std::size_t>(i) + 1));
  }
  double bytes = 0;
  for (std::size_t n : out.sizes) bytes += static_cast<double>(n);
  EXPECT_NEAR(bytes * 8 / (300 * 0.033), 2e6, 0.4e6);
}

}  // namespace
}  // namespace ulmo

namespace ulmo {
namespace {

std::size_t ProcessThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A session opened (and fed a frame) on a thread pinned to `cpus` CPUs: how many threads it added
// to the process, and how many slice and conversion threads it was meant to have.
std::tuple<std::size_t, int, int> ThreadsOfASessionOn(std::size_t cpus, int w, int h) {
  std::tuple<std::size_t, int, int> result{0, 0, 0};
  std::thread pinned([&] {
    cpu_set_t allowed, set;
    CPU_ZERO(&allowed);
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::size_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &set);
        ++taken;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    Outputs out;
    VideoSessionSettings s;
    s.width = w;
    s.height = h;
    const std::size_t before = ProcessThreads();
    auto made = CreateAvCodecCompressionSession(s, out.Callback());
    ASSERT_NE(made.session, nullptr);
    const auto px = Noise(w, h, 4);
    made.session->EncodeFrame({px.data(), static_cast<std::size_t>(w) * 4, w, h}, 0, false, nullptr);
    ASSERT_TRUE(out.WaitFor(1));
    // Slice threads, and from 720p on the conversion's helpers (one fewer than min(cores, 4)).
    const int converters = w * h >= 1280 * 720 ? static_cast<int>(std::min<std::size_t>(taken, 4)) - 1 : 0;
    result = {ProcessThreads() - before, SliceThreadsFor(w, h, static_cast<unsigned>(taken)), converters};
  });
  pinned.join();
  return result;
}

TEST(AvCodecCompressionSessionTest, SliceThreadsFollowTheCoresTheProcessMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const auto available = static_cast<std::size_t>(CPU_COUNT(&allowed));
  // One thread of the session's own beside its slice and conversion threads, and at most two
  // look-ahead threads, none with a single slice thread.
  for (std::size_t cpus : {std::size_t{1}, std::size_t{2}, available}) {
    if (cpus > available) continue;
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    const auto [added, slices, converters] = ThreadsOfASessionOn(cpus, 1920, 1080);
    EXPECT_LE(slices, static_cast<int>(std::max<std::size_t>(cpus, 1)));
    EXPECT_LE(converters, static_cast<int>(std::max<std::size_t>(cpus, 1)) - 1);
    EXPECT_LE(added, static_cast<std::size_t>(slices + converters) + 1 + (slices > 1 ? 2 : 0));
  }
  // The table grows with the cores and never shrinks with the picture.
  for (unsigned cores : {1u, 2u, 4u, 8u, 16u}) {
    SCOPED_TRACE(std::to_string(cores) + " cores");
    EXPECT_GE(SliceThreadsFor(1920, 1080, cores), 1);
    EXPECT_LE(SliceThreadsFor(1920, 1080, cores), static_cast<int>(cores));
    EXPECT_LE(SliceThreadsFor(1920, 1080, cores), SliceThreadsFor(1920, 1080, cores * 2));
    EXPECT_LE(SliceThreadsFor(1280, 720, cores), SliceThreadsFor(3872, 2160, cores));
  }
}

// Rows of their own colour, changing every row and every other row, so a band of rows converted
// into the wrong place in any plane shows.
std::vector<std::uint8_t> RowStripes(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(y * 7);        // blue
      p[1] = static_cast<std::uint8_t>(y / 2 * 13);   // green
      p[2] = static_cast<std::uint8_t>(255 - y / 3);  // red
      p[3] = 255;
    }
  return px;
}

// The picture is converted by bands of rows on several threads from 720p on; what the headset
// decodes must be the picture converted in one piece, in every plane, odd sizes included.
TEST(AvCodecCompressionSessionTest, PicturesConvertedByBandsDecodeAsTheWholePicture) {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1281, 721}, std::pair{640, 360}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::mutex mutex;
    std::vector<std::uint8_t> packet;
    std::condition_variable cv;
    VideoSessionSettings s;
    s.width = w;
    s.height = h;
    s.averageBitRate = 200'000'000;
    s.dataRateLimitBytes = 100'000'000;
    auto made = CreateAvCodecCompressionSession(s, [&](const EncodedVideoFrame& f, std::unique_ptr<FrameReference>) {
      std::lock_guard lock(mutex);
      packet.assign(f.data, f.data + f.size);
      cv.notify_all();
    });
    ASSERT_NE(made.session, nullptr);
    const auto px = RowStripes(w, h);
    ASSERT_EQ(made.session->EncodeFrame({px.data(), static_cast<std::size_t>(w) * 4, w, h}, 0, true, nullptr),
              VideoCompressionSession::Submit::Accepted);
    std::vector<std::uint8_t> got;
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !packet.empty(); }));
      got = packet;
    }
    testing::H264TestDecoder decoder;
    testing::H264TestDecoder::Picture picture;
    ASSERT_TRUE(decoder.Decode(got.data(), got.size(), picture));
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h), u(static_cast<std::size_t>(cw) * ch), v(u.size());
    libyuv::ARGBToI420(px.data(), w * 4, y.data(), w, u.data(), cw, v.data(), cw, w, h);
    // The decoded picture is the session's even size; its top-left w x h is the picture.
    auto crop = [](const std::vector<std::uint8_t>& plane, int stride, int cols, int rows) {
      std::vector<std::uint8_t> out;
      for (int r = 0; r < rows; ++r) out.insert(out.end(), plane.begin() + r * stride, plane.begin() + r * stride + cols);
      return out;
    };
    const int pcw = (picture.width + 1) / 2;
    EXPECT_GT(testing::Psnr(crop(picture.y, picture.width, w, h), y), 35.0);
    EXPECT_GT(testing::Psnr(crop(picture.u, pcw, cw, ch), u), 35.0);
    EXPECT_GT(testing::Psnr(crop(picture.v, pcw, cw, ch), v), 35.0);
  }
}

}  // namespace
}  // namespace ulmo
