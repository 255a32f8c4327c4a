#pragma once

#include <string>

namespace ulmo {

// Whether the configured session bus names a socket that exists. A bus address that names none
// ("disabled:", only paths that are not there, nothing configured and no socket at the usual
// place) can never be reached, so there is nothing to wait for; a socket that is there but refuses
// may belong to a bus that is still starting.
//
// `address` is DBUS_SESSION_BUS_ADDRESS's value (empty when unset); `runtimeDir` is
// XDG_RUNTIME_DIR's, whose "bus" socket stands in for an unset address.
bool SessionBusSocketExists(const std::string& address, const std::string& runtimeDir);

// The same for this process's environment.
bool SessionBusSocketExists();

}  // namespace ulmo
