#pragma once

#include <string>

namespace ulmo {

// Stores the user's answer ("YES" or "NO") under "UserAgreement" in the suite, as the agreement
// window's buttons do; false when the suite cannot be opened.
bool StoreUserAgreement(const std::string& appGroupID, const std::string& answer);

}  // namespace ulmo
