#pragma once

#include <memory>

#include "windows/WindowServices.h"

namespace ulmo {

class ULMOHubMacApp;

// The window services on the process-wide facilities, with the application's settings store.
WindowServices DefaultWindowServices(std::shared_ptr<SettingsStore> settings);
// Gives the status, permission, licence, quit and pairing routes their contents.
void RegisterStatusWindows(ULMOHubMacApp& app, WindowServices services);

}  // namespace ulmo
