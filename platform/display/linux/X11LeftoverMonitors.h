#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/linux/DisplayInstanceLock.h"

namespace ulmo {

// A program killed while it showed virtual displays leaves their monitors defined on the X server
// and the screen grown for them. Removes the monitors whose names begin with the prefix and shrinks
// the screen to what the monitors left need (never below them, never when nothing was removed); one
// info line names what went. The names removed; none when there was nothing or no server.
std::vector<std::string> RemoveLeftoverMonitors(const std::string& displayName, const std::string& namePrefix);

// At a program's start on the display (empty: $DISPLAY): takes the display's instance lock in the
// folder and, holding it, removes what an ended run of the program left (the monitors named with
// the prefix belong to no running instance then). While another instance holds the lock its
// monitors are left alone and none is returned. The lock is kept as long as the result lives.
std::unique_ptr<DisplayInstanceLock> ClaimX11Display(const std::string& displayName,
                                                     const std::filesystem::path& lockFolder,
                                                     const std::string& namePrefix);

}  // namespace ulmo
