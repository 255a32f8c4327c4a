#pragma once

#include <memory>

#include "platform/audio/AudioDevices.h"

namespace ulmo {

// What the menu, the permission window and the status window call "the audio driver". On Linux it
// is "ULMO Hub Mic" in the sound server: it counts as installed when the server answers and both
// halves of the device (the output the voice is played into and the input programs record) are
// there, and installing it loads whatever half is missing. The sound server is never restarted.
bool IsAudioDriverInstalled(AudioDevices& devices);
// Loads what is missing and logs the outcome; true when the device exists afterwards.
bool InstallAudioDriver(AudioDevices& devices);

// The process's connection to the user's sound server for these calls.
std::shared_ptr<AudioDevices> AudioDriverDevices();

}  // namespace ulmo
