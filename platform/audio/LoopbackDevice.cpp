#include "platform/audio/LoopbackDevice.h"

namespace ulmo {

namespace {

const AudioDevice* LastDescribed(const std::vector<AudioDevice>& list, const std::string& description) {
  const AudioDevice* found = nullptr;
  for (const auto& device : list) {
    if (device.description == description) found = &device;
  }
  return found;
}

// Both quote levels are needed for a description with blanks; the server rejects other forms.
std::string DescriptionProperty(const char* key) {
  return std::string(key) + "='device.description=\"" + kLoopbackDescription + "\"'";
}

}  // namespace

std::optional<LoopbackDevice> FindLoopbackDevice(AudioDevices& devices) {
  auto sinks = devices.Sinks();
  if (!sinks) return std::nullopt;
  auto sources = devices.Sources();
  if (!sources) return std::nullopt;
  const AudioDevice* sink = LastDescribed(*sinks, kLoopbackDescription);
  const AudioDevice* source = LastDescribed(*sources, kLoopbackDescription);
  if (sink == nullptr || source == nullptr) return std::nullopt;
  return LoopbackDevice{sink->name, source->name};
}

bool EnsureLoopbackDevice(AudioDevices& devices) {
  auto sinks = devices.Sinks();
  if (!sinks) return false;
  // The server may make a new device its default; the user's choice stays.
  const auto defaultSink = devices.DefaultSink();
  const auto defaultSource = devices.DefaultSource();
  std::string sinkName;
  bool loaded = false;
  if (const AudioDevice* sink = LastDescribed(*sinks, kLoopbackDescription)) {
    sinkName = sink->name;
  } else {
    sinkName = kLoopbackSinkName;
    // The headset's own format, so its voice is not resampled on the way in.
    if (!devices.LoadModule("module-null-sink", "sink_name=" + sinkName + " rate=48000 channels=1 " +
                                                    DescriptionProperty("sink_properties"))) {
      return false;
    }
    loaded = true;
  }
  auto sources = devices.Sources();
  if (!sources) return false;
  if (LastDescribed(*sources, kLoopbackDescription) == nullptr) {
    // Mono like its master: left to itself PipeWire makes the input stereo, and a mono recording of
    // that comes out 3 dB louder than the headset sent it.
    if (!devices.LoadModule("module-remap-source", "master=" + sinkName + ".monitor source_name=" +
                                                       kLoopbackSourceName +
                                                       " channels=1 channel_map=mono master_channel_map=mono " +
                                                       DescriptionProperty("source_properties"))) {
      return false;
    }
    loaded = true;
  }
  // Set again even where they still read the same: PipeWire's session manager picks its defaults a
  // moment after a device appears, and may pick the new one unless the user's are written down.
  if (loaded && defaultSink) devices.SetDefaultSink(*defaultSink);
  if (loaded && defaultSource) devices.SetDefaultSource(*defaultSource);
  return FindLoopbackDevice(devices).has_value();
}

}  // namespace ulmo
