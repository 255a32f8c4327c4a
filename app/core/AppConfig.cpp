#include "app/core/AppConfig.h"

#include "foundation/settings/SettingsStore.h"

namespace ulmo {

namespace {

// The maker publishes no addresses for this build; these stand in until the settings name the real
// ones. The API key has no built-in value at all.
constexpr const char* kDefaultUpdateService = "https://update.ulmohub.example";
constexpr const char* kDefaultSupport = "https://www.ulmohub.example/support";
constexpr const char* kDefaultEula = "https://www.ulmohub.example/legal/ULMO_Hub_EULA.pdf";
constexpr const char* kDefaultPrivacyPolicy = "https://www.ulmohub.example/legal/privacy";

std::string Read(const SettingsStore* settings, const char* key, const char* fallback) {
  if (settings) {
    if (auto value = settings->String(key)) return *value;
  }
  return fallback;
}

}  // namespace

AppAddresses ReadAppAddresses(const SettingsStore* settings) {
  AppAddresses addresses;
  addresses.updateService = Read(settings, kUpdateServiceAddressKey, kDefaultUpdateService);
  addresses.updateApiKey = Read(settings, kUpdateServiceApiKeyKey, "");
  addresses.support = Read(settings, kSupportAddressKey, kDefaultSupport);
  addresses.eula = Read(settings, kEulaAddressKey, kDefaultEula);
  addresses.privacyPolicy = Read(settings, kPrivacyPolicyAddressKey, kDefaultPrivacyPolicy);
  return addresses;
}

AppAddresses ReadAppAddresses() { return ReadAppAddresses(SystemSettings::shared().m_userDefault.get()); }

}  // namespace ulmo
