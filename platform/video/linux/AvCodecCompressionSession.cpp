#include "platform/video/linux/AvCodecCompressionSession.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "foundation/runtime/BandWorkers.h"
#include "foundation/runtime/Prefault.h"
#include "foundation/runtime/UsableCores.h"
#include "platform/video/H264Stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert.h>

namespace ulmo {
namespace {

int EvenUp(int v) { return v + (v & 1); }

}  // namespace

int SliceThreadsFor(int width, int height, unsigned cores) {
  // From bench_video threads (p99 from grab to packet per thread count, on 2, 4 and 8 usable
  // cores): at 1920x1080 the lowest p99 came with 3 threads on 4 cores and with 3 to 4 on 8, and
  // with 2 on 2 cores; more slices wait on each other and on the grab and conversion threads. The
  // larger pictures keep three quarters of the cores, which their runs did not beat.
  struct Row {
    std::int64_t maxPixels;
    double perCore;  // of the usable cores
    int most;
  };
  static constexpr Row kTable[] = {
      {1280 * 720, 0.5, 2},
      {1920 * 1088, 0.75, 4},
      {std::numeric_limits<std::int64_t>::max(), 0.75, 8},
  };
  const std::int64_t pixels = static_cast<std::int64_t>(std::max(width, 1)) * std::max(height, 1);
  const Row* row = &kTable[0];
  while (pixels > row->maxPixels) ++row;
  const int byCores = static_cast<int>(static_cast<double>(std::max(cores, 1u)) * row->perCore + 0.5);
  return std::clamp(byCores, 1, row->most);
}

namespace {

struct Rates {
  std::int64_t bitRate = 0;
  std::int64_t limitBytes = 0;
  double limitSeconds = 1.0;
  bool operator==(const Rates&) const = default;
};

// A libx264 encoder opened at the given size, frame rate and rates; none on failure (status set).
AVCodecContext* OpenEncoder(const VideoSessionSettings& s, const Rates& rates, int& status) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    status = AVERROR_ENCODER_NOT_FOUND;
    return nullptr;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) {
    status = AVERROR(ENOMEM);
    return nullptr;
  }
  ctx->width = EvenUp(s.width);
  ctx->height = EvenUp(s.height);
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->framerate = AVRational{s.frameRateNum, s.frameRateDen};
  ctx->time_base = AVRational{s.frameRateDen, s.frameRateNum};
  ctx->bit_rate = rates.bitRate;
  // The cap: the window's bytes as the VBV buffer, refilled at that many bytes per window.
  ctx->rc_max_rate = static_cast<std::int64_t>(static_cast<double>(rates.limitBytes) * 8.0 / rates.limitSeconds);
  ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(rates.limitBytes * 8, INT32_MAX));
  ctx->gop_size = -1;  // the encoder's own key-frame interval; further key frames are asked for
  ctx->max_b_frames = 0;
  ctx->thread_count = s.sliceThreads > 0 ? s.sliceThreads : SliceThreadsFor(ctx->width, ctx->height, UsableCores());
  ctx->thread_type = FF_THREAD_SLICE;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "profile", "baseline", 0);
  av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
  // Zero latency keeps no frames back, yet with an average rate libx264 still estimates each
  // frame's cost on a half-size copy before the slices start, and shares that estimate out over its
  // look-ahead threads while the slice threads wait. Two of them took the 1080p p99 from grab to
  // packet from about 14.5 to 10.5 ms on 8 and 4 cores and from 17 to 14 ms on 2, at the same CPU
  // per frame; four took no more off, and libx264's default (one per slice thread) costs more waking.
  av_opt_set(ctx->priv_data, "x264-params", ctx->thread_count > 1 ? "lookahead-threads=2" : "lookahead-threads=1", 0);
  status = avcodec_open2(ctx, codec, nullptr);
  if (status < 0) avcodec_free_context(&ctx);
  return ctx;
}

class AvCodecCompressionSession final : public VideoCompressionSession {
 public:
  AvCodecCompressionSession(AVCodecContext* ctx, const VideoSessionSettings& settings, const Rates& rates,
                            VideoOutputCallback output)
      : m_settings(settings),
        m_width(ctx->width),
        m_height(ctx->height),
        m_ctx(ctx),
        m_openRates(rates),
        m_rates(rates),
        m_output(std::move(output)),
        m_converters("ulmoconvert", ConvertersFor(m_width, m_height)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~AvCodecCompressionSession() override {
    Invalidate();
    for (AVFrame* f : m_free) av_frame_free(&f);
    sws_freeContext(m_sws);
    avcodec_free_context(&m_ctx);
  }

  int Width() const override { return m_width; }
  int Height() const override { return m_height; }

  Submit EncodeFrame(const BgraPicture& picture, std::int64_t pts, bool forceKeyFrame,
                     std::unique_ptr<FrameReference> ref) override {
    if (picture.width <= 0 || picture.height <= 0 || !picture.base) return Submit::Invalid;
    AVFrame* frame = nullptr;
    {
      std::lock_guard lock(m_mutex);
      if (m_stopped) return Submit::Invalid;
      if (m_inFlight >= kMaxVideoFramesInFlight) return Submit::Busy;
      ++m_inFlight;
      if (!m_free.empty()) {
        frame = m_free.back();
        m_free.pop_back();
      }
    }
    if (!frame) frame = AllocFrame();
    if (!frame || av_frame_make_writable(frame) < 0 || !Convert(picture, frame)) {
      Recycle(frame);
      return Submit::Invalid;
    }
    frame->pts = pts;
    frame->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    {
      std::lock_guard lock(m_mutex);
      if (!m_stopped) {
        m_jobs.push_back(Job{frame, std::move(ref)});
        frame = nullptr;
      }
    }
    if (frame) {
      Recycle(frame);
      return Submit::Invalid;
    }
    m_wake.notify_one();
    return Submit::Accepted;
  }

  int SetAverageBitRate(std::int64_t bitsPerSecond) override {
    if (bitsPerSecond <= 0) return AVERROR(EINVAL);
    std::lock_guard lock(m_mutex);
    m_rates.bitRate = bitsPerSecond;
    return 0;
  }
  int SetDataRateLimits(std::int64_t bytes, double seconds) override {
    if (bytes <= 0 || !(seconds > 0)) return AVERROR(EINVAL);
    std::lock_guard lock(m_mutex);
    m_rates.limitBytes = bytes;
    m_rates.limitSeconds = seconds;
    return 0;
  }

  int GetH264ParameterSet(std::size_t index, std::vector<std::uint8_t>& out) const override {
    std::lock_guard lock(m_mutex);
    if (index > 1) return AVERROR(EINVAL);
    const auto& set = index == 0 ? m_sps : m_pps;
    if (set.empty()) return AVERROR(ENOENT);
    out = set;
    return 0;
  }

  void Invalidate() override {
    {
      std::lock_guard lock(m_mutex);
      m_stopped = true;
      for (Job& job : m_jobs) m_free.push_back(job.frame);
      m_inFlight -= m_jobs.size();
      m_jobs.clear();
    }
    m_wake.notify_all();
    if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
    m_thread.join();
    // A stopped session encodes nothing again: its pictures and the encoder's buffers go now, not
    // when the last holder lets go of the session.
    std::vector<AVFrame*> spare;
    {
      std::lock_guard lock(m_mutex);
      spare.swap(m_free);
    }
    for (AVFrame* f : spare) av_frame_free(&f);
    avcodec_free_context(&m_ctx);
    m_converters.Stop();
  }

 private:
  struct Job {
    AVFrame* frame = nullptr;
    std::unique_ptr<FrameReference> ref;
  };
  using Pending = std::deque<std::pair<std::int64_t, std::unique_ptr<FrameReference>>>;

  void Recycle(AVFrame* frame) {
    std::lock_guard lock(m_mutex);
    if (frame) m_free.push_back(frame);
    --m_inFlight;
  }

  AVFrame* AllocFrame() const {
    AVFrame* f = av_frame_alloc();
    if (!f) return nullptr;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = m_width;
    f->height = m_height;
    if (av_frame_get_buffer(f, 0) < 0) {
      av_frame_free(&f);
      return nullptr;
    }
    // The first conversions into a new picture would otherwise fault its pages in one by one.
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane ? (f->height + 1) / 2 : f->height;
      Prefault(f->data[plane], static_cast<std::size_t>(f->linesize[plane]) * static_cast<std::size_t>(rows));
    }
    return f;
  }

  // The conversion lies on every frame's way to the encoder; from 720p on it is shared out over a
  // few threads by bands of rows (up to four bands: beyond that the bands wait on memory).
  static unsigned ConvertersFor(int width, int height) {
    return static_cast<std::int64_t>(width) * height >= 1280 * 720 ? BandWorkers::WorkersFor(4) : 0;
  }

  bool Convert(const BgraPicture& picture, AVFrame* f) {
    const int w = picture.width, h = picture.height;
    const auto stride = static_cast<int>(picture.bytesPerRow);
    if (m_width - w == (w & 1) && m_height - h == (h & 1)) {
      const int bands = static_cast<int>(m_converters.Workers()) + 1;
      // Even band heights, so each band's chroma rows are its own; the last takes the rest.
      const int bandRows = (h / bands) & ~1;
      std::atomic<bool> ok{true};
      m_converters.Run(bands, [&](int band) {
        const int top = band * bandRows;
        const int rows = band == bands - 1 ? h - top : bandRows;
        if (rows <= 0) return;
        const int chromaTop = top / 2;
        if (libyuv::ARGBToI420(picture.base + static_cast<std::ptrdiff_t>(top) * stride, stride,
                               f->data[0] + static_cast<std::ptrdiff_t>(top) * f->linesize[0], f->linesize[0],
                               f->data[1] + static_cast<std::ptrdiff_t>(chromaTop) * f->linesize[1], f->linesize[1],
                               f->data[2] + static_cast<std::ptrdiff_t>(chromaTop) * f->linesize[2], f->linesize[2], w,
                               rows) != 0)
          ok = false;
      });
      if (!ok) return false;
      PadToEven(f, w, h);
      return true;
    }
    // Another size than the session's: scaled to it.
    std::lock_guard lock(m_swsMutex);
    m_sws = sws_getCachedContext(m_sws, w, h, AV_PIX_FMT_BGRA, m_width, m_height, AV_PIX_FMT_YUV420P,
                                 SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_sws) return false;
    const std::uint8_t* src[1] = {picture.base};
    const int srcStride[1] = {stride};
    return sws_scale(m_sws, src, srcStride, 0, h, f->data, f->linesize) == m_height;
  }

  // An odd picture in an even session: the last column and row repeat into the padding.
  static void PadToEven(AVFrame* f, int w, int h) {
    if (w & 1)
      for (int y = 0; y < h; ++y) f->data[0][y * f->linesize[0] + w] = f->data[0][y * f->linesize[0] + w - 1];
    if (h & 1) std::memcpy(f->data[0] + h * f->linesize[0], f->data[0] + (h - 1) * f->linesize[0], f->width);
  }

  // libx264 takes a new cap between frames but keeps the average it was opened with, so a
  // changed average restarts the encoder; its first frame is a key frame with fresh parameter sets.
  void ApplyRates(Pending& pending) {
    Rates wanted;
    {
      std::lock_guard lock(m_mutex);
      wanted = m_rates;
    }
    if (wanted == m_openRates) return;
    int status = 0;
    AVCodecContext* ctx = OpenEncoder(m_settings, wanted, status);
    if (!ctx) return;  // keeps encoding at the old rates
    avcodec_free_context(&m_ctx);
    m_ctx = ctx;
    m_openRates = wanted;
    pending.clear();
  }

  void Run() {
    AVPacket* pkt = av_packet_alloc();
    Pending pending;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stopped || !m_jobs.empty(); });
        if (m_stopped) break;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      ApplyRates(pending);
      pending.emplace_back(job.frame->pts, std::move(job.ref));
      int rc = avcodec_send_frame(m_ctx, job.frame);
      while (rc >= 0 && pkt) {
        rc = avcodec_receive_packet(m_ctx, pkt);
        if (rc < 0) break;
        Deliver(*pkt, pending);
        av_packet_unref(pkt);
      }
      // The encoder has copied the picture by now; the frame may be filled again.
      Recycle(job.frame);
    }
    av_packet_free(&pkt);
  }

  void Deliver(const AVPacket& pkt, Pending& pending) {
    std::unique_ptr<FrameReference> ref;
    // Without reordering packets leave in submission order; a frame the encoder dropped loses its
    // reference here.
    while (!pending.empty() && pending.front().first <= pkt.pts) {
      if (pending.front().first == pkt.pts) ref = std::move(pending.front().second);
      pending.pop_front();
    }
    EncodedVideoFrame out;
    out.data = pkt.data;
    out.size = static_cast<std::size_t>(pkt.size);
    out.keyFrame = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
    out.presentationTime = pkt.pts;
    RememberParameterSets(out.data, out.size);
    m_output(out, std::move(ref));
  }

  void RememberParameterSets(const std::uint8_t* data, std::size_t size) {
    for (const NalSpan& nal : SplitAnnexB(data, size)) {
      const int type = nal.data[0] & 0x1f;
      if (type != kNalSps && type != kNalPps) continue;
      std::lock_guard lock(m_mutex);
      (type == kNalSps ? m_sps : m_pps).assign(nal.data, nal.data + nal.size);
    }
  }

  const VideoSessionSettings m_settings;
  const int m_width;
  const int m_height;
  AVCodecContext* m_ctx;  // session thread only, once running
  Rates m_openRates;      // session thread only
  Rates m_rates;          // guarded by m_mutex
  VideoOutputCallback m_output;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopped = false;
  std::size_t m_inFlight = 0;
  std::deque<Job> m_jobs;
  std::vector<AVFrame*> m_free;
  std::vector<std::uint8_t> m_sps;
  std::vector<std::uint8_t> m_pps;

  std::mutex m_swsMutex;
  SwsContext* m_sws = nullptr;
  BandWorkers m_converters;
  std::thread m_thread;
};

}  // namespace

VideoSessionResult CreateAvCodecCompressionSession(const VideoSessionSettings& settings, VideoOutputCallback output) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  if (settings.width <= 0 || settings.height <= 0 || settings.averageBitRate <= 0 || settings.frameRateNum <= 0 ||
      settings.frameRateDen <= 0 || settings.dataRateLimitBytes <= 0 || !(settings.dataRateLimitSeconds > 0) ||
      !output)
    return {AVERROR(EINVAL), nullptr};
  const Rates rates{settings.averageBitRate, settings.dataRateLimitBytes, settings.dataRateLimitSeconds};
  int status = 0;
  AVCodecContext* ctx = OpenEncoder(settings, rates, status);
  if (!ctx) return {status, nullptr};
  return {0, std::make_unique<AvCodecCompressionSession>(ctx, settings, rates, std::move(output))};
}

}  // namespace ulmo
