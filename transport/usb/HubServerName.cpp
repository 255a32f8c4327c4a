/*
 * Reads the hub's server name from the global hub configuration.
 */
#include "hub_server/HubConfig.h"
#include "transport/usb/HubUsbTransferModule.h"

namespace ulmo {

std::optional<std::string> HubConfigServerName() { return g_hubConfig.String(kHubConfigServerName); }

}  // namespace ulmo
