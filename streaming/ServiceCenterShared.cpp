#include "streaming/ServiceCenter.h"
#include "transport/TransferCenter.h"

namespace ulmo {

ServiceCenter& ServiceCenter::shared() {
  // Lives for the process: the channel's threads and the modules' loops hold it until exit.
  static ServiceCenter* instance = [] {
    Options options;
    options.channelFactory = [] { return std::make_unique<TransferCenter>(3, 13650, 13655, Submodules::UlmoDesk, "UlmoDeskMac"); };
    options.appVersion = ULMO_APP_VERSION;
    return new ServiceCenter(std::move(options));
  }();
  return *instance;
}

}  // namespace ulmo
