#include "platform/audio/LoopbackDevice.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace ulmo {

namespace {

// The start-up and the permission checker both load what is missing, each through a connection of
// its own: one process-wide lock, so the second looks only once the first's devices are listed. The
// modules this process loaded are remembered, so a duplicate it made (by another path, or before a
// lagging listing) is known as its own to unload.
struct Loader {
  std::mutex mutex;
  std::set<std::uint32_t> modules;
};

Loader& TheLoader() {
  static Loader* loader = new Loader();  // never destroyed: loads may run while the process exits
  return *loader;
}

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

// PipeWire lists a device a moment after its module is loaded; looking before then would load it
// again. The device the module made, once it is listed, or none after a few seconds.
std::optional<AudioDevice> AwaitListed(AudioDevices& devices, bool sink, std::uint32_t module) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  constexpr int kSteps = 150;
  for (int i = 0; i < kSteps; ++i) {
    auto list = sink ? devices.Sinks() : devices.Sources();
    if (!list) return std::nullopt;
    for (const auto& device : *list)
      if (device.ownerModule == module) return device;
    std::this_thread::sleep_for(kStep);
  }
  return std::nullopt;
}

std::optional<AudioDevice> LoadListed(AudioDevices& devices, bool sink, const std::string& module,
                                      const std::string& arguments) {
  auto index = devices.LoadModule(module, arguments);
  if (!index) return std::nullopt;
  TheLoader().modules.insert(*index);
  return AwaitListed(devices, sink, *index);
}

// Of the devices of one kind described "ULMO Hub Mic" that this process loaded, all but the first go:
// an input is remapped from the first sink of the name (PulseAudio renames a second one
// "ulmo_hub_mic.2", and the voice played there reaches no input). What users made is theirs.
void UnloadOurDuplicates(AudioDevices& devices, const std::vector<AudioDevice>& list) {
  auto& ours = TheLoader().modules;
  std::vector<std::uint32_t> made;
  for (const auto& device : list) {
    if (device.description == kLoopbackDescription && ours.contains(device.ownerModule)) made.push_back(device.ownerModule);
  }
  if (made.size() < 2) return;
  made.erase(made.begin());
  for (auto module : made)
    if (devices.UnloadModule(module)) ours.erase(module);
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
  std::lock_guard lock(TheLoader().mutex);
  auto sinks = devices.Sinks();
  if (!sinks) return false;
  // The server may make a new device its default; the user's choice stays.
  const auto defaultSink = devices.DefaultSink();
  const auto defaultSource = devices.DefaultSource();
  std::optional<AudioDevice> sink;
  bool loaded = false;
  if (const AudioDevice* listed = LastDescribed(*sinks, kLoopbackDescription)) {
    sink = *listed;
  } else {
    // The headset's own format, so its voice is not resampled on the way in.
    sink = LoadListed(devices, true, "module-null-sink",
                      std::string("sink_name=") + kLoopbackSinkName + " rate=48000 channels=1 " +
                          DescriptionProperty("sink_properties"));
    if (!sink) return false;
    loaded = true;
  }
  auto sources = devices.Sources();
  if (!sources) return false;
  std::optional<AudioDevice> source;
  if (const AudioDevice* listed = LastDescribed(*sources, kLoopbackDescription)) {
    source = *listed;
  } else {
    // Mono like its master: left to itself PipeWire makes the input stereo, and a mono recording of
    // that comes out 3 dB louder than the headset sent it.
    source = LoadListed(devices, false, "module-remap-source",
                        "master=" + sink->name + ".monitor source_name=" + kLoopbackSourceName +
                            " channels=1 channel_map=mono master_channel_map=mono " +
                            DescriptionProperty("source_properties"));
    if (!source) return false;
    loaded = true;
  }
  // Set again even where they still read the same: PipeWire's session manager picks its defaults a
  // moment after a device appears, and may pick the new one unless the user's are written down.
  if (loaded && defaultSink) devices.SetDefaultSink(*defaultSink);
  if (loaded && defaultSource) devices.SetDefaultSource(*defaultSource);
  if (auto all = devices.Sources()) UnloadOurDuplicates(devices, *all);
  if (auto all = devices.Sinks()) UnloadOurDuplicates(devices, *all);
  return FindLoopbackDevice(devices).has_value();
}

}  // namespace ulmo
