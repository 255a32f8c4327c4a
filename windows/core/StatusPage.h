#pragma once

#include <string>

#include "windows/core/StatusModel.h"

namespace ulmo {

// The texts and states of the status window that follow from its model.
struct StatusPageState {
  std::string updateButtonLabel;  // "Update available" / "Check for updates"
  std::string deskVersion;        // "-" without a connection
  bool updateDeskEnabled = false;
};

StatusPageState ComputeStatusPage(const StatusProperties& properties, bool hasUpdate);

// Whether a name left in the status window's field is stored under "ServerName": an empty name
// would send the headset an empty computer name, and an unchanged one would only write again.
bool ShouldStoreServerName(const std::string& stored, const std::string& edited);

}  // namespace ulmo
