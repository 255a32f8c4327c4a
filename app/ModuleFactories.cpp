#include "app/ModuleFactories.h"

#include "audio_input/MicrophoneModule.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/linux/PulseAudioDevices.h"

namespace ulmo {

DeskModuleFactories MakeModuleFactories() {
  DeskModuleFactories factories;
  // One line per module: capture, input, microphone and encoder join here as they are built.
  // "ULMO Hub Mic" is loaded (when missing) as the service starts, before the module looks for it.
  factories.microphone = [] {
    auto devices = MakeSystemAudioDevices();
    EnsureLoopbackDevice(*devices);
    return MakeMicrophoneModule({devices});
  };
  return factories;
}

}  // namespace ulmo
