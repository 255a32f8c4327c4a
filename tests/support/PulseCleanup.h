#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio/AudioDevices.h"
#include "platform/audio/LoopbackDevice.h"

namespace ulmo::testing {

// Unloads every "ULMO Hub Mic" a test loaded into the shared private server, so the next test finds it
// as the machine had it; waits the moment the server takes to unload.
inline void UnloadLoopbackDevices(AudioDevices& devices) {
  for (const auto& list : {devices.Sources(), devices.Sinks()}) {
    if (!list) continue;
    for (const auto& d : *list)
      if (d.description == kLoopbackDescription && d.ownerModule != AudioDevice::kNoModule) devices.UnloadModule(d.ownerModule);
  }
  for (int i = 0; i < 50 && FindLoopbackDevice(devices); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// PipeWire's session manager applies a new default, and a stream's move, a moment after it was
// asked for: what `read` gives once it equals `expected`, or what it gives after two seconds.
template <typename Read, typename T>
auto Settled(Read read, const T& expected) {
  auto current = read();
  for (int i = 0; i < 100 && !(current == expected); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    current = read();
  }
  return current;
}
inline std::optional<std::string> SettledDefaultSink(AudioDevices& devices, const std::string& expected) {
  return Settled([&] { return devices.DefaultSink(); }, std::optional<std::string>(expected));
}
inline std::optional<std::string> SettledDefaultSource(AudioDevices& devices, const std::string& expected) {
  return Settled([&] { return devices.DefaultSource(); }, std::optional<std::string>(expected));
}

// The sink a stream plays into, by name; empty when the stream is gone or between two sinks.
inline std::string SinkOfStream(AudioDevices& devices, std::uint32_t stream) {
  auto sinks = devices.Sinks();
  auto streams = devices.PlayingStreams();
  if (!sinks || !streams) return "";
  for (const auto& s : *streams) {
    if (s.index != stream) continue;
    for (const auto& sink : *sinks)
      if (sink.index == s.sinkIndex) return sink.name;
  }
  return "";
}
inline std::string SettledSinkOfStream(AudioDevices& devices, std::uint32_t stream, const std::string& expected) {
  return Settled([&] { return SinkOfStream(devices, stream); }, expected);
}

}  // namespace ulmo::testing
