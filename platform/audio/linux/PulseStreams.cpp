#include "platform/audio/linux/PulseStreams.h"

#include <cstring>

namespace ulmo {

namespace {

using Guard = PulseConnection::Guard;

constexpr std::uint32_t kDefault = static_cast<std::uint32_t>(-1);
// Recorded sound kept for a reader that fell behind; older samples make way.
constexpr std::size_t kMaxRecordedSeconds = 10;

std::uint32_t BytesFor(std::chrono::milliseconds span, int rate, int channels) {
  return static_cast<std::uint32_t>(span.count() * rate / 1000 * channels * static_cast<int>(sizeof(float)));
}

struct StreamStart {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void OnStartState(pa_stream* stream, void* userdata) {
  auto* start = static_cast<StreamStart*>(userdata);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED) return;
  {
    std::lock_guard lock(start->mutex);
    start->done = true;
  }
  start->cv.notify_all();
}

// Waits until the stream is ready or has failed; true when ready. Leaves no callback pointing at `start`.
bool AwaitReady(PulseConnection& connection, pa_stream* stream, StreamStart& start,
                PulseConnection::SteadyClock::time_point deadline) {
  {
    std::unique_lock lock(start.mutex);
    start.cv.wait_until(lock, deadline, [&] { return start.done; });
  }
  Guard guard(connection);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  return pa_stream_get_state(stream) == PA_STREAM_READY;
}

void Close(PulseConnection& connection, pa_stream*& stream) {
  if (stream == nullptr) return;
  Guard guard(connection);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

}  // namespace

std::shared_ptr<PulsePlayback> PulsePlayback::Open(std::shared_ptr<PulseConnection> connection, const std::string& sink,
                                                   PulseConnection::SteadyClock::time_point deadline) {
  if (!connection->EnsureReady(deadline)) return nullptr;
  std::shared_ptr<PulsePlayback> playback(new PulsePlayback(connection));
  StreamStart start;
  bool connected = false;
  {
    Guard guard(*connection);
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 48000, 1};
    if (connection->Context() == nullptr) return nullptr;
    playback->m_stream = pa_stream_new(connection->Context(), "ULMO Hub Mic", &sampleFormat, nullptr);
    if (playback->m_stream == nullptr) return nullptr;
    pa_stream_set_state_callback(playback->m_stream, &OnStartState, &start);
    // A short target and a small pre-buffer: the headset's voice should reach recorders at once, and
    // after a gap playback resumes with the first payload instead of waiting for a long buffer.
    pa_buffer_attr attr{kDefault, BytesFor(std::chrono::milliseconds(40), 48000, 1),
                        BytesFor(std::chrono::milliseconds(10), 48000, 1), kDefault, kDefault};
    // Never moved by the server or another program's routing: the headset's voice belongs in this
    // sink only, and a stream moved away would leave "ULMO Hub Mic" silent until a restart. The
    // server's timing reports are asked for while the voice is written (Write), not on the
    // library's own timer, which would wake the idle program every second and a half for as long
    // as the stream is open.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_DONT_MOVE);
    connected = pa_stream_connect_playback(playback->m_stream, sink.c_str(), &attr, flags, nullptr, nullptr) == 0;
    if (!connected) pa_stream_set_state_callback(playback->m_stream, nullptr, nullptr);
  }
  // Released outside the loop's lock: the destructor takes it.
  if (!connected) return nullptr;
  if (!AwaitReady(*connection, playback->m_stream, start, deadline)) return nullptr;
  return playback;
}

PulsePlayback::~PulsePlayback() { Close(*m_connection, m_stream); }

bool PulsePlayback::Write(const float* samples, std::size_t count) {
  Guard guard(*m_connection);
  if (m_stream == nullptr || pa_stream_get_state(m_stream) != PA_STREAM_READY) return false;
  if (count == 0) return true;
  const auto now = PulseConnection::SteadyClock::now();
  if (StoppedPlaying(now)) return false;
  // A null sink that nothing asked for low latency renders up to two seconds of silence ahead and
  // cannot take that back once we connect: sound written meanwhile would stay that late for good.
  // Sound more than kMaxLatency behind is dropped, so the voice catches up with the present.
  pa_usec_t latency = 0;
  int negative = 0;
  bool askTiming = now >= m_nextTimingRequest;
  if (now >= m_nextLatencyCheck && pa_stream_get_latency(m_stream, &latency, &negative) == 0 && !negative &&
      latency > static_cast<pa_usec_t>(std::chrono::microseconds(kMaxLatency).count())) {
    if (pa_operation* op = pa_stream_flush(m_stream, nullptr, nullptr)) pa_operation_unref(op);
    // The latency read stays stale until the server's next timing report, asked for at once.
    m_nextLatencyCheck = now + std::chrono::milliseconds(150);
    askTiming = true;
  }
  const bool written = pa_stream_write(m_stream, samples, count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) == 0;
  if (askTiming) {
    if (pa_operation* op = pa_stream_update_timing_info(m_stream, nullptr, nullptr)) pa_operation_unref(op);
    m_nextTimingRequest = now + kTimingInterval;
  }
  return written;
}

bool PulsePlayback::StoppedPlaying(TimePoint now) {
  // After a pause in the voice the server's position is judged afresh: an idle stream takes nothing.
  if (now - m_lastWrite > kStallLimit / 4) m_lastProgress = now;
  m_lastWrite = now;
  const pa_timing_info* timing = pa_stream_get_timing_info(m_stream);
  if (timing == nullptr || timing->read_index_corrupt || timing->write_index_corrupt) return false;
  if (timing->read_index != m_lastReadIndex) {
    m_lastReadIndex = timing->read_index;
    m_lastProgress = now;
    return false;
  }
  return timing->write_index > timing->read_index && now - m_lastProgress >= kStallLimit;
}

std::unique_ptr<PulseRecording> PulseRecording::Open(std::shared_ptr<PulseConnection> connection,
                                                     const std::string& source, int sampleRate, int channels,
                                                     PulseConnection::SteadyClock::time_point deadline) {
  if (sampleRate <= 0 || channels <= 0 || channels > 32) return nullptr;
  if (!connection->EnsureReady(deadline)) return nullptr;
  std::unique_ptr<PulseRecording> recording(new PulseRecording(connection, sampleRate, channels));
  StreamStart start;
  bool connected = false;
  {
    Guard guard(*connection);
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(sampleRate),
                              static_cast<std::uint8_t>(channels)};
    if (connection->Context() == nullptr) return nullptr;
    recording->m_stream = pa_stream_new(connection->Context(), "ULMO Hub recording", &sampleFormat, nullptr);
    if (recording->m_stream == nullptr) return nullptr;
    pa_stream_set_state_callback(recording->m_stream, &OnStartState, &start);
    pa_stream_set_read_callback(recording->m_stream, &OnRead, recording.get());
    pa_buffer_attr attr{kDefault, kDefault, kDefault, kDefault,
                        BytesFor(std::chrono::milliseconds(10), sampleRate, channels)};
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    connected = pa_stream_connect_record(recording->m_stream, source.c_str(), &attr, flags) == 0;
    if (!connected) pa_stream_set_state_callback(recording->m_stream, nullptr, nullptr);
  }
  if (!connected) return nullptr;
  if (!AwaitReady(*connection, recording->m_stream, start, deadline)) return nullptr;
  {
    Guard guard(*connection);
    pa_stream_set_state_callback(recording->m_stream, &OnState, recording.get());
  }
  return recording;
}

PulseRecording::~PulseRecording() { Close(*m_connection, m_stream); }

void PulseRecording::OnState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseRecording*>(userdata);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
  {
    std::lock_guard lock(self->m_mutex);
    self->m_ended = true;
  }
  self->m_arrived.notify_all();
}

void PulseRecording::OnRead(pa_stream* stream, std::size_t, void* userdata) {
  auto* self = static_cast<PulseRecording*>(userdata);
  const std::size_t limit = kMaxRecordedSeconds * static_cast<std::size_t>(self->m_rate * self->m_channels);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    {
      std::lock_guard lock(self->m_mutex);
      const std::size_t count = bytes / sizeof(float);
      const std::size_t at = self->m_samples.size();
      self->m_samples.resize(at + count);
      // A hole in the stream is heard as silence.
      if (data != nullptr) std::memcpy(self->m_samples.data() + at, data, count * sizeof(float));
      else std::fill(self->m_samples.begin() + static_cast<std::ptrdiff_t>(at), self->m_samples.end(), 0.0f);
      if (self->m_samples.size() > limit) {
        std::size_t excess = self->m_samples.size() - limit;
        excess -= excess % static_cast<std::size_t>(self->m_channels);
        self->m_samples.erase(self->m_samples.begin(), self->m_samples.begin() + static_cast<std::ptrdiff_t>(excess));
      }
    }
    pa_stream_drop(stream);
  }
  self->m_arrived.notify_all();
}

std::vector<float> PulseRecording::Read(std::chrono::milliseconds timeout) {
  const auto channels = static_cast<std::size_t>(m_channels);
  std::unique_lock lock(m_mutex);
  m_arrived.wait_for(lock, timeout, [&] { return m_ended || m_samples.size() >= channels; });
  const std::size_t whole = m_samples.size() - m_samples.size() % channels;
  std::vector<float> out(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(whole));
  m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(whole));
  return out;
}

}  // namespace ulmo
