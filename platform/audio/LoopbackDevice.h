#pragma once

#include <optional>
#include <string>

#include "platform/audio/AudioDevices.h"

namespace ulmo {

// "ULMO Hub Mic": a null sink that our player writes into, and a source remapped from its monitor, both
// described "ULMO Hub Mic", so recording programs list an input of that name.
inline constexpr const char* kLoopbackDescription = "ULMO Hub Mic";
inline constexpr const char* kLoopbackSinkName = "ulmo_hub_mic";
inline constexpr const char* kLoopbackSourceName = "ulmo_hub_mic_in";

struct LoopbackDevice {
  std::string sinkName;    // where the player writes
  std::string sourceName;  // what becomes the default input
};

// The last sink and the last source (monitors aside) described "ULMO Hub Mic" in the server's lists;
// asks the server every time. None unless both exist.
std::optional<LoopbackDevice> FindLoopbackDevice(AudioDevices& devices);

// Loads whichever half of the device is missing, through the server's module interface. True when both
// halves exist afterwards.
bool EnsureLoopbackDevice(AudioDevices& devices);

}  // namespace ulmo
