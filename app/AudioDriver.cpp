/*
 * Wraps the loopback helpers for the program's audio device: the check only asks whether
 * FindLoopbackDevice finds it, and installing logs whether EnsureLoopbackDevice succeeded.
 */
#include "app/AudioDriver.h"

#include "foundation/log/Log.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/linux/PulseAudioDevices.h"

namespace ulmo {

bool IsAudioDriverInstalled(AudioDevices& devices) { return FindLoopbackDevice(devices).has_value(); }

bool InstallAudioDriver(AudioDevices& devices) {
  if (EnsureLoopbackDevice(devices)) {
    WriteUlmoHubLog(LogLevel::info, "The audio device \"ULMO Hub Mic\" is loaded in the sound server.", "");
    return true;
  }
  WriteUlmoHubLog(LogLevel::error,
                  "The audio device \"ULMO Hub Mic\" could not be loaded: the sound server does not answer or "
                  "refused it.",
                  "");
  return false;
}

std::shared_ptr<AudioDevices> AudioDriverDevices() {
  // Made at the first call and shared by every later caller; the language makes this first
  // initialisation thread-safe.
  static const std::shared_ptr<AudioDevices> devices = MakeSystemAudioDevices();
  return devices;
}

}  // namespace ulmo
