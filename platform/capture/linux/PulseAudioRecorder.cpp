#include "platform/capture/linux/PulseAudioRecorder.h"

#include <pulse/pulseaudio.h>

namespace ulmo {

PulseAudioRecorder::PulseAudioRecorder(std::string sourceName, std::string threadName, Handler handler)
    : m_sourceName(std::move(sourceName)), m_threadName(std::move(threadName)), m_handler(std::move(handler)) {}

PulseAudioRecorder::~PulseAudioRecorder() { Stop(); }

void PulseAudioRecorder::OnContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseAudioRecorder*>(self)->m_loop, 0);
}

void PulseAudioRecorder::OnStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseAudioRecorder*>(self)->m_loop, 0);
}

void PulseAudioRecorder::OnRead(pa_stream* stream, std::size_t, void* self) {
  auto* recorder = static_cast<PulseAudioRecorder*>(self);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data missing) is skipped; a partial frame cannot occur with this sample format.
    if (data) recorder->Deliver(static_cast<const float*>(data), bytes / (sizeof(float) * kChannels));
    pa_stream_drop(stream);
  }
}

void PulseAudioRecorder::Deliver(const float* interleaved, std::size_t frames) {
  if (frames == 0 || !m_handler) return;
  const float* planes[kChannels];
  for (std::uint32_t c = 0; c < kChannels; ++c) {
    m_planes[c].resize(frames);
    for (std::size_t i = 0; i < frames; ++i) m_planes[c][i] = interleaved[i * kChannels + c];
    planes[c] = m_planes[c].data();
  }
  AudioSample sample;
  sample.sampleRate = kSampleRate;
  sample.channelCount = kChannels;
  sample.frameLength = static_cast<std::uint32_t>(frames);
  sample.planes = planes;
  m_handler(sample);
}

bool PulseAudioRecorder::Start(std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    Stop();
    return false;
  };
  if (m_loop) return true;
  m_loop = pa_threaded_mainloop_new();
  if (!m_loop) return fail("no PulseAudio main loop");
  pa_threaded_mainloop_set_name(m_loop, m_threadName.substr(0, 15).c_str());
  // The loop's thread runs first and everything after is done under its lock: the context and the
  // stream belong to that thread from their first moment, never touched by two threads unlocked.
  if (pa_threaded_mainloop_start(m_loop) < 0) return fail("PulseAudio main loop did not start");
  pa_threaded_mainloop_lock(m_loop);
  m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "ULMO Hub capture");
  if (!m_context) {
    pa_threaded_mainloop_unlock(m_loop);
    return fail("no PulseAudio context");
  }
  pa_context_set_state_callback(m_context, &OnContextState, this);
  if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::string text = std::string("PulseAudio: ") + pa_strerror(pa_context_errno(m_context));
    pa_threaded_mainloop_unlock(m_loop);
    return fail(text);
  }
  for (;;) {
    pa_context_state_t state = pa_context_get_state(m_context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      std::string text = std::string("PulseAudio: ") + pa_strerror(pa_context_errno(m_context));
      pa_threaded_mainloop_unlock(m_loop);
      return fail(text);
    }
    pa_threaded_mainloop_wait(m_loop);
  }
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
  m_stream = pa_stream_new(m_context, "ULMO Hub computer sound", &format, nullptr);
  if (!m_stream) {
    pa_threaded_mainloop_unlock(m_loop);
    return fail("PulseAudio stream refused");
  }
  pa_stream_set_state_callback(m_stream, &OnStreamState, this);
  pa_stream_set_read_callback(m_stream, &OnRead, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &format));  // pieces of 10 ms
  // The source is named, and the stream may not move: when the default input changes (to the
  // headset's own voice while it talks, say) the server would otherwise carry a recording of the
  // default output's monitor along to it, and the headset would hear itself. Without a name the
  // default output's monitor is looked up once and recorded by its name. Named, PipeWire too records
  // that source or nothing, never its default input.
  const std::string source = m_sourceName.empty() ? DefaultMonitorLocked() : m_sourceName;
  if (source.empty()) {
    pa_threaded_mainloop_unlock(m_loop);
    return fail("PulseAudio has no default output to record");
  }
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(m_stream, source.c_str(), &attr, flags) < 0) {
    std::string text = std::string("PulseAudio: ") + pa_strerror(pa_context_errno(m_context));
    pa_threaded_mainloop_unlock(m_loop);
    return fail(text);
  }
  for (;;) {
    pa_stream_state_t state = pa_stream_get_state(m_stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      std::string text = "PulseAudio source " + source + ": " + pa_strerror(pa_context_errno(m_context));
      pa_threaded_mainloop_unlock(m_loop);
      return fail(text);
    }
    pa_threaded_mainloop_wait(m_loop);
  }
  RestartMonitoredSinkLocked();
  pa_threaded_mainloop_unlock(m_loop);
  return true;
}

namespace {

// What one introspection or suspend request answered; the loop is signalled when it has.
struct Answer {
  pa_threaded_mainloop* loop;
  bool done = false;
  std::uint32_t monitoredSink = PA_INVALID_INDEX;
  // The monitored sink's: how far ahead it is, and how far it was asked to be.
  pa_usec_t latency = 0;
  pa_usec_t configured = 0;
  std::string name;  // the default output's, or its monitor's
};

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  if (eol == 0 && info != nullptr) {
    answer->monitoredSink = info->monitor_of_sink;
    return;
  }
  answer->done = true;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  if (eol == 0 && info != nullptr) {
    answer->latency = info->latency;
    answer->configured = info->configured_latency;
    return;
  }
  answer->done = true;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  if (info != nullptr && info->default_sink_name != nullptr) answer->name = info->default_sink_name;
  answer->done = true;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

void OnSinkMonitor(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  if (eol == 0 && info != nullptr) {
    if (info->monitor_source_name != nullptr) answer->name = info->monitor_source_name;
    return;
  }
  answer->done = true;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

void OnDone(pa_context*, int, void* userdata) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->done = true;
  pa_threaded_mainloop_signal(answer->loop, 0);
}

// Waits, under the loop's lock, for a request's answer.
void Await(pa_threaded_mainloop* loop, pa_operation* op) {
  if (op == nullptr) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
}

}  // namespace

std::string PulseAudioRecorder::DefaultMonitorLocked() {
  Answer server{m_loop};
  Await(m_loop, pa_context_get_server_info(m_context, &OnServerInfo, &server));
  if (server.name.empty()) return {};
  Answer sink{m_loop};
  Await(m_loop, pa_context_get_sink_info_by_name(m_context, server.name.c_str(), &OnSinkMonitor, &sink));
  return sink.name;
}

void PulseAudioRecorder::RestartMonitoredSinkLocked() {
  // A sink that nobody asked for low latency (a null sink just made, say) renders up to two seconds
  // ahead and then sleeps: asking for 10 ms lowers what it renders next, not what it already has, so
  // the first sound played into it would reach this recorder that much late. Suspended and resumed,
  // the sink starts over from the present with the latency now asked for. Only a sink so far ahead
  // is touched, and only the monitor of a sink (a microphone is left alone).
  Answer source{m_loop};
  Await(m_loop, pa_context_get_source_info_by_index(m_context, pa_stream_get_device_index(m_stream), &OnSourceInfo,
                                                    &source));
  if (source.monitoredSink == PA_INVALID_INDEX) return;
  Answer sink{m_loop};
  Await(m_loop, pa_context_get_sink_info_by_index(m_context, source.monitoredSink, &OnSinkInfo, &sink));
  if (sink.latency <= sink.configured + 50000) return;
  Answer suspended{m_loop};
  Await(m_loop, pa_context_suspend_sink_by_index(m_context, source.monitoredSink, 1, &OnDone, &suspended));
  Answer resumed{m_loop};
  Await(m_loop, pa_context_suspend_sink_by_index(m_context, source.monitoredSink, 0, &OnDone, &resumed));
}

void PulseAudioRecorder::Stop() {
  if (!m_loop) return;
  pa_threaded_mainloop_lock(m_loop);
  if (m_stream) {
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
  }
  if (m_context) {
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
  }
  pa_threaded_mainloop_unlock(m_loop);
  pa_threaded_mainloop_stop(m_loop);
  pa_threaded_mainloop_free(m_loop);
  m_loop = nullptr;
}

}  // namespace ulmo
