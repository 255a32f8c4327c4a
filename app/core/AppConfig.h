#pragma once

#include <string>

namespace ulmo {

class SettingsStore;

// Addresses and the update service's key: shared settings, read when used, with the build's values
// when a key is absent. The build has none, so an address left unset is empty: the feature that
// needs it stays off.
inline constexpr const char* kUpdateServiceAddressKey = "UpdateServiceAddress";
inline constexpr const char* kUpdateServiceApiKeyKey = "UpdateServiceApiKey";
inline constexpr const char* kSupportAddressKey = "SupportAddress";
inline constexpr const char* kEulaAddressKey = "EulaAddress";
inline constexpr const char* kPrivacyPolicyAddressKey = "PrivacyPolicyAddress";

struct AppAddresses {
  // Scheme and host (and a port where one is needed) of the update-information service; empty: no
  // update checks.
  std::string updateService;
  // Never logged: it travels only inside the request.
  std::string updateApiKey;
  std::string support;
  std::string eula;
  std::string privacyPolicy;
};

// The values in the store, each falling back to the build's value (a missing store gives them all).
AppAddresses ReadAppAddresses(const SettingsStore* settings);
// The same from the application's shared settings.
AppAddresses ReadAppAddresses();

}  // namespace ulmo
