#pragma once

#include "desk_protocol/DeskModules.h"

namespace ulmo {

// The factories of every streaming module this build carries; a module that is not built yet keeps
// its factory empty, and the desk host then leaves that module absent.
DeskModuleFactories MakeModuleFactories();

// Takes the X display for this process (one instance per display) and, holding it, removes the
// virtual displays an earlier run left on it when it was killed; at start, before any headset.
void ClaimDisplay();

// Ends the virtual displays still made on the X display (their monitors go, the screen gets back
// its earlier size); for the program on its way out, which tears nothing else down.
void ReleaseVirtualDisplays();

}  // namespace ulmo
