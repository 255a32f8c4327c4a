#include "app/ModuleFactories.h"

namespace ulmo {

DeskModuleFactories MakeModuleFactories() {
  DeskModuleFactories factories;
  // One line per module: capture, input, microphone and encoder join here as they are built.
  return factories;
}

}  // namespace ulmo
