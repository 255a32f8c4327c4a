#include "foundation/settings/SettingsStore.h"
#include "transport/udp/UdpBroadcastListenerSocketImpl.h"

namespace ulmo {

ServerNameProvider DefaultServerNameProvider() {
  return []() -> std::optional<std::string> {
    const auto& store = SystemSettings::shared().m_userDefault;
    if (!store) return std::nullopt;
    return store->String("ServerName");
  };
}

}  // namespace ulmo
