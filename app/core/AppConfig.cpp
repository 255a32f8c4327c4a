#include "app/core/AppConfig.h"

#include "foundation/settings/SettingsStore.h"

namespace ulmo {

namespace {

// The maker publishes no addresses for this build, so none is built in: until the settings name
// them, no update request is made and no web page is opened (a made-up host would only send
// look-ups off the machine). The API key has no built-in value either.
constexpr const char* kDefaultUpdateService = "";
constexpr const char* kDefaultSupport = "";
constexpr const char* kDefaultEula = "";
constexpr const char* kDefaultPrivacyPolicy = "";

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
