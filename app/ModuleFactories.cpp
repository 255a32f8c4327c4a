#include "app/ModuleFactories.h"

#include "audio_input/InputModule.h"

namespace ulmo {

DeskModuleFactories MakeModuleFactories() {
  DeskModuleFactories factories;
  // One line per module: capture, microphone and encoder join here as they are built.
  factories.input = [](DeskHost& host) { return MakeDesktopInputModule(host); };
  return factories;
}

}  // namespace ulmo
