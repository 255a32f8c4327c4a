/*
 * Derives the status window's update label, desk version and update-desk button from the model.
 * Any connectMethod except "No connection", even the empty text before the first read, counts as
 * connected.
 */
#include "windows/core/StatusPage.h"

namespace ulmo {

StatusPageState ComputeStatusPage(const StatusProperties& properties, bool hasUpdate) {
  StatusPageState s;
  const bool connected = properties.connectMethod != "No connection";
  s.updateButtonLabel = hasUpdate ? "Update available" : "Check for updates";
  s.deskVersion = connected ? properties.clientVersion : "-";
  s.updateDeskEnabled = connected && properties.hasClientUpdate;
  return s;
}

bool ShouldStoreServerName(const std::string& stored, const std::string& edited) {
  return !edited.empty() && edited != stored;
}

}  // namespace ulmo
