#include "streaming/ServiceCenter.h"
#include "transport/ChannelEndpoint.h"
#include "transport/TransferCenter.h"

namespace ulmo {

namespace {
std::atomic<ServiceCenter*> g_sharedServiceCenter{nullptr};
}  // namespace

ServiceCenter* ServiceCenter::ExistingShared() { return g_sharedServiceCenter.load(); }

ServiceCenter& ServiceCenter::shared() {
  // Lives for the process: the channel's threads and the modules' loops hold it until exit.
  static ServiceCenter* instance = [] {
    Options options;
    options.channelFactory = []() -> std::unique_ptr<PacketChannel> { return MakeChannelAtEndpoint(kDeskChannel); };
    options.appVersion = ULMO_APP_VERSION;
    auto* made = new ServiceCenter(std::move(options));
    g_sharedServiceCenter.store(made);
    return made;
  }();
  return *instance;
}

}  // namespace ulmo
