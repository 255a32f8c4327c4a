#include "app/core/DeskServerStart.h"

#include "app/ModuleFactories.h"
#include "foundation/settings/SettingsStore.h"
#include "hub_server/HubServer.h"
#include "streaming/ServiceCenter.h"

namespace ulmo {

void StartDeskServerOnSharedServices() {
  HubServer& hub = HubServer::shared();
  SystemSettings::shared().WriteValue("ClientConnectType", 0);
  hub.StartConnection();
  ServiceCenter& desk = ServiceCenter::shared();
  // Without the session every TCP desk client is refused; without the factories no module is made.
  desk.SetHubSession(&hub);
  desk.SetModuleFactories(MakeModuleFactories());
  desk.Start();
}

}  // namespace ulmo
