#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/capture/CaptureSource.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace ulmo {

// Records one PulseAudio source as 32-bit float, two channels at 48 kHz, and hands every piece,
// split into one plane per channel, to the handler on the recorder's own thread.
class PulseAudioRecorder {
 public:
  using Handler = std::function<void(const AudioSample&)>;
  static constexpr std::uint32_t kSampleRate = 48000;
  static constexpr std::uint32_t kChannels = 2;

  // An empty source name records the monitor of the default output.
  PulseAudioRecorder(std::string sourceName, std::string threadName, Handler handler);
  ~PulseAudioRecorder();
  PulseAudioRecorder(const PulseAudioRecorder&) = delete;
  PulseAudioRecorder& operator=(const PulseAudioRecorder&) = delete;

  // Connects and starts recording; false with the reason when the server or the source is missing.
  bool Start(std::string* error);
  // Stops recording; the handler is not running and is not called again once this returns.
  void Stop();

 private:
  static void OnContextState(pa_context* context, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  static void OnRead(pa_stream* stream, std::size_t bytes, void* self);
  void Deliver(const float* interleaved, std::size_t frames);
  void RestartMonitoredSinkLocked();
  // The name of the default output's monitor, empty when the server names none.
  std::string DefaultMonitorLocked();

  std::string m_sourceName;
  std::string m_threadName;
  Handler m_handler;
  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  pa_stream* m_stream = nullptr;
  std::vector<float> m_planes[kChannels];
};

}  // namespace ulmo
