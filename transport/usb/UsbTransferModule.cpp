#include "transport/usb/UsbTransferModule.h"

namespace ulmo {

std::unique_ptr<TransferModule> MakeUsbTransferModule(std::int32_t, Submodules, const std::string&) {
  return std::make_unique<DetachedUsbTransferModule>();
}

}  // namespace ulmo
