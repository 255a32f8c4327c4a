#pragma once

#include <chrono>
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

}  // namespace ulmo::testing
