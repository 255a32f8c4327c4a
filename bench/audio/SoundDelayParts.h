#pragma once

// What the computer-sound delay bench is made of: a player that writes a tone in real time with a
// chosen buffer, as a video player would, and listeners that note when each piece of sound arrived.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ulmo::bench {

using Clock = std::chrono::steady_clock;

// Pieces of sound (one channel) with the moment each was handed over.
class Listener {
 public:
  void Add(const float* samples, std::size_t count, std::size_t stride) {
    const auto now = Clock::now();
    float peak = 0;
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i * stride]));
    std::lock_guard lock(m_mutex);
    m_pieces.push_back({now, peak});
  }
  // The first and the last piece that held the tone (peak above the level) after `from`.
  std::optional<Clock::time_point> FirstLoud(Clock::time_point from, float level = 0.05f) const {
    std::lock_guard lock(m_mutex);
    for (const auto& p : m_pieces)
      if (p.at >= from && p.peak > level) return p.at;
    return std::nullopt;
  }
  std::optional<Clock::time_point> LastLoud(float level = 0.05f) const {
    std::lock_guard lock(m_mutex);
    for (auto p = m_pieces.rbegin(); p != m_pieces.rend(); ++p)
      if (p->peak > level) return p->at;
    return std::nullopt;
  }

 private:
  struct Piece {
    Clock::time_point at;
    float peak;
  };
  mutable std::mutex m_mutex;
  std::vector<Piece> m_pieces;
};

// A 440 Hz tone at half scale, 48 kHz stereo float, on a stream with `bufferMs` of target length and
// the server asked to fit its latency to it, or, with 0, the server's default buffer (as pacat without
// --latency-msec). Like a player of a file it keeps its buffer full; Stop ends the stream at once, so
// what it had buffered is never played: how long the tone is still heard after Stopped() is how late
// the sound is.
class TonePlayer {
 public:
  explicit TonePlayer(int bufferMs) : m_bufferMs(bufferMs) {}
  ~TonePlayer() { Stop(); }

  bool Start() {
    m_loop = pa_threaded_mainloop_new();
    if (m_loop == nullptr || pa_threaded_mainloop_start(m_loop) < 0) return false;
    pa_threaded_mainloop_lock(m_loop);
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "ulmo-bench-player");
    pa_context_set_state_callback(m_context, &Signal, m_loop);
    bool ok = pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ok && pa_context_get_state(m_context) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) ok = false;
      else pa_threaded_mainloop_wait(m_loop);
    }
    if (ok) {
      const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
      m_stream = pa_stream_new(m_context, "bench tone", &format, nullptr);
      pa_stream_set_state_callback(m_stream, &Signal, m_loop);
      pa_buffer_attr attr{};
      attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
      attr.tlength = static_cast<std::uint32_t>(m_bufferMs * 48 * 8);
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                  (m_bufferMs > 0 ? PA_STREAM_ADJUST_LATENCY : 0));
      ok = pa_stream_connect_playback(m_stream, nullptr, m_bufferMs > 0 ? &attr : nullptr, flags, nullptr, nullptr) >= 0;
      while (ok && pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))) ok = false;
        else pa_threaded_mainloop_wait(m_loop);
      }
    }
    pa_threaded_mainloop_unlock(m_loop);
    if (ok) m_writer = std::thread([this] { WriteLoop(); });
    return ok;
  }
  void Stop() {
    m_stop = true;
    if (m_writer.joinable()) m_writer.join();
    if (m_loop == nullptr) return;
    pa_threaded_mainloop_lock(m_loop);
    if (m_stream) {
      pa_stream_disconnect(m_stream);
      pa_stream_unref(m_stream);
      m_stream = nullptr;
      std::lock_guard lock(m_mutex);
      m_stopped = Clock::now();
    }
    if (m_context) {
      pa_context_disconnect(m_context);
      pa_context_unref(m_context);
    }
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
  }
  // When the stream was ready and when it was ended.
  std::optional<Clock::time_point> Started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
  }
  std::optional<Clock::time_point> Stopped() const {
    std::lock_guard lock(m_mutex);
    return m_stopped;
  }

 private:
  static void Signal(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
  static void Signal(pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

  void WriteLoop() {
    {
      std::lock_guard lock(m_mutex);
      m_started = Clock::now();
    }
    std::vector<float> piece;
    while (!m_stop) {
      pa_threaded_mainloop_lock(m_loop);
      const std::size_t frames = pa_stream_writable_size(m_stream) / (2 * sizeof(float));
      piece.resize(frames * 2);
      for (std::size_t i = 0; i < frames; ++i, ++m_frame)
        piece[2 * i] = piece[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * m_frame / 48000.0));
      if (frames > 0) pa_stream_write(m_stream, piece.data(), piece.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
      pa_threaded_mainloop_unlock(m_loop);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const int m_bufferMs;
  long m_frame = 0;
  std::atomic<bool> m_stop{false};
  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  pa_stream* m_stream = nullptr;
  std::thread m_writer;
  mutable std::mutex m_mutex;
  std::optional<Clock::time_point> m_started, m_stopped;
};

}  // namespace ulmo::bench
