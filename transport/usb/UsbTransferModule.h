#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/log/Log.h"
#include "transport/TransferModule.h"

namespace ulmo {

// The channel's USB transport for the given interface; the hub variant unless the submodule is
// UlmoDesk.
std::unique_ptr<TransferModule> MakeUsbTransferModule(std::int32_t usbInterface, Submodules submodule,
                                                      const std::string& name);

// A USB transport that never sees a device: it never claims the channel, and a packet routed to it
// is dropped. Serves until the bulk transport is built on the USB library.
class DetachedUsbTransferModule : public TransferModule {
 public:
  ConnectionTypes Type() const override { return ConnectionTypes::USB; }
  void Start() override {}
  void SendData(const std::uint8_t*, std::size_t, LinkId) override {}
  void Stop() override {}
};

}  // namespace ulmo
