#include "platform/audio/HeadsetAudioRoute.h"

#include "platform/audio/LoopbackDevice.h"

namespace ulmo {

namespace {

const AudioDevice* Named(const std::vector<AudioDevice>& list, const std::string& name) {
  for (const auto& device : list)
    if (device.name == name) return &device;
  return nullptr;
}

}  // namespace

HeadsetAudioRoute::HeadsetAudioRoute(std::shared_ptr<AudioDevices> devices) : m_devices(std::move(devices)) {}

HeadsetAudioRoute::~HeadsetAudioRoute() { Release(); }

bool HeadsetAudioRoute::IsEngaged() const {
  std::lock_guard lock(m_mutex);
  return m_engaged;
}

std::optional<std::string> HeadsetAudioRoute::RealOutput() {
  std::lock_guard lock(m_mutex);
  return RealOutputLocked();
}

std::optional<std::string> HeadsetAudioRoute::RealOutputLocked() {
  if (!m_realOutput.empty()) return m_realOutput;
  auto sinks = m_devices->Sinks();
  if (!sinks) return std::nullopt;
  // Neither the private sink nor "ULMO Hub Mic" (the headset's voice) is an output programs are heard
  // on: taken for the real one, the computer's sound and its recorders would go back into the voice.
  auto isOutput = [&](const std::string& name) {
    const AudioDevice* sink = Named(*sinks, name);
    return sink != nullptr && sink->name != kHeadsetSinkName && sink->description != kLoopbackDescription;
  };
  auto current = m_devices->DefaultSink();
  if (current && isOutput(*current)) return current;
  // PipeWire applies a new default a moment after it is set: right after a release the private sink
  // may still read as the default.
  if (!m_lastRealOutput.empty()) return m_lastRealOutput;
  // Left as the default by a run that ended without undoing its routing, or a session manager that
  // took the new "ULMO Hub Mic" for the default: any other sink is real.
  for (const auto& sink : *sinks)
    if (isOutput(sink.name)) return sink.name;
  return std::nullopt;
}

std::optional<std::uint32_t> HeadsetAudioRoute::PrivateSinkLocked() {
  auto sinks = m_devices->Sinks();
  if (!sinks) return std::nullopt;
  if (const AudioDevice* sink = Named(*sinks, kHeadsetSinkName)) return sink->index;
  if (!m_devices->LoadModule("module-null-sink", std::string("sink_name=") + kHeadsetSinkName +
                                                     " sink_properties='device.description=\"" +
                                                     kHeadsetSinkDescription + "\"'")) {
    return std::nullopt;
  }
  sinks = m_devices->Sinks();
  if (!sinks) return std::nullopt;
  if (const AudioDevice* sink = Named(*sinks, kHeadsetSinkName)) return sink->index;
  return std::nullopt;
}

std::optional<std::string> HeadsetAudioRoute::Engage() {
  std::lock_guard lock(m_mutex);
  auto real = RealOutputLocked();
  if (!real) return std::nullopt;
  auto privateSink = PrivateSinkLocked();
  if (!privateSink) return std::nullopt;
  m_realOutput = *real;
  m_lastRealOutput = *real;
  m_engaged = true;
  // PulseAudio takes back from a moved stream as much sound as its old sink holds ahead, and drops
  // from it as much as the new sink holds ahead: up to two seconds each where nothing asked a sink
  // for low latency (a video player's long buffer on the real output, the private sink just made),
  // and the headset would hear a gap that long. Suspended sinks hold nothing ahead; the real output
  // is about to be muted and left without streams anyway, and the private sink plays to nobody yet.
  // Suspended before the default changes: streams that follow the default move with it at once.
  const bool realSuspended = m_devices->SuspendSink(*real, true);
  const bool privateSuspended = m_devices->SuspendSink(kHeadsetSinkName, true);
  m_devices->SetDefaultSink(kHeadsetSinkName);
  if (auto streams = m_devices->PlayingStreams()) {
    for (const auto& stream : *streams) {
      if (!stream.ours && stream.sinkIndex != *privateSink) m_devices->MoveStream(stream.index, kHeadsetSinkName);
    }
  }
  if (privateSuspended) m_devices->SuspendSink(kHeadsetSinkName, false);
  if (realSuspended) m_devices->SuspendSink(*real, false);
  return std::string(kHeadsetSinkName) + ".monitor";
}

void HeadsetAudioRoute::Release() {
  std::lock_guard lock(m_mutex);
  if (!m_engaged) return;
  m_engaged = false;
  const std::string real = m_realOutput;
  m_realOutput.clear();
  ReleaseLocked(real);
}

bool HeadsetAudioRoute::TakeBackLeftover() {
  std::lock_guard lock(m_mutex);
  if (m_engaged) return false;
  auto sinks = m_devices->Sinks();
  if (!sinks || Named(*sinks, kHeadsetSinkName) == nullptr) return false;
  auto real = RealOutputLocked();
  if (!real) return false;
  ReleaseLocked(*real);
  return true;
}

void HeadsetAudioRoute::ReleaseLocked(const std::string& real) {
  m_devices->SetDefaultSink(real);
  auto sinks = m_devices->Sinks();
  if (!sinks) return;
  const AudioDevice* privateSink = Named(*sinks, kHeadsetSinkName);
  if (privateSink == nullptr) return;
  if (auto streams = m_devices->PlayingStreams()) {
    for (const auto& stream : *streams) {
      if (!stream.ours && stream.sinkIndex == privateSink->index) m_devices->MoveStream(stream.index, real);
    }
  }
  // Programs recording what the headset heard follow the sound back too. Left to the server they
  // would go to the default input, and while the headset talks that is "ULMO Hub Mic": they would
  // record the headset's own voice in place of the computer's sound.
  MoveRecordersLocked(std::string(kHeadsetSinkName) + ".monitor", real + ".monitor");
  // The server would move what is left to the default on unload; by now that is the real output again.
  if (privateSink->ownerModule != AudioDevice::kNoModule) m_devices->UnloadModule(privateSink->ownerModule);
}

void HeadsetAudioRoute::MoveRecordersLocked(const std::string& from, const std::string& to) {
  auto sources = m_devices->Sources();
  if (!sources) return;
  const AudioDevice* source = Named(*sources, from);
  if (source == nullptr) return;
  if (auto recordings = m_devices->RecordingStreams()) {
    for (const auto& recording : *recordings) {
      if (!recording.ours && recording.sourceIndex == source->index) m_devices->MoveRecording(recording.index, to);
    }
  }
}

}  // namespace ulmo
