#pragma once

#include <functional>
#include <string>

namespace ulmo {

class ULMOHubMacApp;
class HubTransfers;

// Registers the contents of the update prompt, the installer download, the stop-download
// confirmation and, with a hub server, the client-update and log-export windows.
// `packageVersion` gives the version of the headset-client package the application carries.
void RegisterUpdateWindows(ULMOHubMacApp& app, HubTransfers* hub, std::function<std::string()> packageVersion);

}  // namespace ulmo
