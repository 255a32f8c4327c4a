#include "hub_server/HubConfig.h"
#include "hub_server/HubServer.h"
#include "transport/ChannelEndpoint.h"
#include "transport/TransferCenter.h"

namespace ulmo {

namespace {
std::atomic<HubServer*> g_sharedHubServer{nullptr};
}  // namespace

HubServer& HubServer::shared() {
  // Made once and kept for the life of the process: the transports' threads call into it until
  // the process ends.
  static HubServer* const instance = [] {
    HubServerDependencies deps;
    // The USB lookup answers with the name the hub server keeps in its configuration.
    deps.makeChannel = []() -> std::unique_ptr<PacketChannel> {
      return MakeChannelAtEndpoint(kHubChannel, [] { return g_hubConfig.String(kHubConfigServerName); });
    };
    // The service-status record tells the headset where the desk channel listens.
    ChannelEndpoint desk = ChannelEndpointFor(kDeskChannel);
    deps.deskTcpPort = desk.tcpPort;
    deps.deskUdpPort = desk.udpPort;
    deps.credentials = SystemCredentialStore();
    deps.settings = &SystemSettings::shared();
    deps.shortVersion = ULMO_HUB_SHORT_VERSION;
    auto* made = new HubServer(std::move(deps));
    g_sharedHubServer = made;
    return made;
  }();
  return *instance;
}

HubServer* HubServer::ExistingShared() { return g_sharedHubServer.load(); }

}  // namespace ulmo
