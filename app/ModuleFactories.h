#pragma once

#include "desk_protocol/DeskModules.h"

namespace ulmo {

// The factories of every streaming module this build carries; a module that is not built yet keeps
// its factory empty, and the desk host then leaves that module absent.
DeskModuleFactories MakeModuleFactories();

}  // namespace ulmo
