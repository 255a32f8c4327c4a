/*
 * Writes the answer under "UserAgreement" in the opened settings suite; if the suite cannot be
 * opened, nothing is written and it returns false.
 */
#include "windows/UserAgreementAnswer.h"

#include "foundation/settings/SettingsStore.h"

namespace ulmo {

bool StoreUserAgreement(const std::string& appGroupID, const std::string& answer) {
  auto suite = SettingsStore::Open(appGroupID);
  if (!suite) return false;
  suite->Set("UserAgreement", answer);
  return true;
}

}  // namespace ulmo
