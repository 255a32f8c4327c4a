/*
 * Builds name providers that look up the "ServerName" text in a settings store on every call; the
 * default provider uses the shared system settings' user defaults.
 */
#include "foundation/settings/SettingsStore.h"
#include "transport/udp/UdpBroadcastListenerSocketImpl.h"

namespace ulmo {

ServerNameProvider ServerNameFromSettings(std::shared_ptr<SettingsStore> store) {
  return [store = std::move(store)]() -> std::optional<std::string> {
    if (!store) return std::nullopt;
    return store->String("ServerName");
  };
}

ServerNameProvider DefaultServerNameProvider() { return ServerNameFromSettings(SystemSettings::shared().m_userDefault); }

}  // namespace ulmo
