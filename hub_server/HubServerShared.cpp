#include "hub_server/HubServer.h"
#include "transport/TransferCenter.h"

namespace ulmo {

HubServer& HubServer::shared() {
  // Made once and kept for the life of the process: the transports' threads call into it until
  // the process ends.
  static HubServer* const instance = [] {
    HubServerDependencies deps;
    deps.makeChannel = [] {
      return std::make_unique<TransferCenter>(kHubChannel.usbInterface, kHubChannel.udpPort, kHubChannel.tcpPort,
                                              kHubChannel.submodule, kHubChannel.name);
    };
    deps.credentials = SystemCredentialStore();
    deps.settings = &SystemSettings::shared();
    deps.shortVersion = ULMO_HUB_SHORT_VERSION;
    return new HubServer(std::move(deps));
  }();
  return *instance;
}

}  // namespace ulmo
