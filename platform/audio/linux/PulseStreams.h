#pragma once

#include <pulse/stream.h>

#include <memory>

#include "platform/audio/AudioDevices.h"
#include "platform/audio/linux/PulseConnection.h"

namespace ulmo {

// Float32 48 kHz mono into a sink, with a short target latency: what the microphone player needs.
class PulsePlayback : public AudioPlayback {
 public:
  static std::shared_ptr<PulsePlayback> Open(std::shared_ptr<PulseConnection> connection, const std::string& sink,
                                             PulseConnection::SteadyClock::time_point deadline);
  ~PulsePlayback() override;
  bool Write(const float* samples, std::size_t count) override;
  static constexpr std::chrono::milliseconds kMaxLatency{120};
  // How often the server's timing is asked for while the voice is written; between reports the
  // library interpolates.
  static constexpr std::chrono::milliseconds kTimingInterval{100};
  // A stream whose sound the server has not taken on for this long while we kept writing no longer
  // plays (a suspended or stuck sink, a stream the server left behind): Write says so.
  static constexpr std::chrono::milliseconds kStallLimit{2000};

 private:
  using TimePoint = PulseConnection::SteadyClock::time_point;
  explicit PulsePlayback(std::shared_ptr<PulseConnection> connection) : m_connection(std::move(connection)) {}
  bool StoppedPlaying(TimePoint now);
  std::shared_ptr<PulseConnection> m_connection;
  pa_stream* m_stream = nullptr;
  // Under the loop's lock.
  TimePoint m_nextLatencyCheck{};
  TimePoint m_nextTimingRequest{};
  TimePoint m_lastWrite{};
  TimePoint m_lastProgress{};
  std::int64_t m_lastReadIndex = -1;
};

// Interleaved float32 from a source, kept in a bounded buffer the reader empties.
class PulseRecording : public AudioRecording {
 public:
  static std::unique_ptr<PulseRecording> Open(std::shared_ptr<PulseConnection> connection, const std::string& source,
                                              int sampleRate, int channels,
                                              PulseConnection::SteadyClock::time_point deadline);
  ~PulseRecording() override;
  int SampleRate() const override { return m_rate; }
  int Channels() const override { return m_channels; }
  std::vector<float> Read(std::chrono::milliseconds timeout) override;

 private:
  PulseRecording(std::shared_ptr<PulseConnection> connection, int rate, int channels)
      : m_connection(std::move(connection)), m_rate(rate), m_channels(channels) {}
  static void OnRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void OnState(pa_stream* stream, void* userdata);

  std::shared_ptr<PulseConnection> m_connection;
  const int m_rate;
  const int m_channels;
  pa_stream* m_stream = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_arrived;
  std::vector<float> m_samples;
  bool m_ended = false;
};

}  // namespace ulmo
