#pragma once

namespace ulmo {

// The server start on the process-wide services: the hub server and its channel, then the desk
// host, told of the hub's login and given the module factories, then started (which waits for the
// permissions before it makes the modules).
void StartDeskServerOnSharedServices();

}  // namespace ulmo
