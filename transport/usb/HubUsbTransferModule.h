#pragma once

#include <functional>
#include <optional>
#include <string>

#include "transport/usb/UsbTransferModule.h"

namespace ulmo {

// The hub channel's USB transport: the desk module with the hub's own handshake (41 → 42, the
// lookup 45 → 46 with the server name, a disconnect record 44 or 4) and read rules.
class HubUSBTransferModule : public USBTransferModule {
 public:
  // The lookup reply must fit the headset's one 4096-byte read.
  static constexpr std::size_t kMaxServerNameBytes = kUsbReadSize - kUsbControlRecordSize;

  HubUSBTransferModule(std::uint32_t usbInterface, Submodules submodule, std::string tag,
                       UsbModuleOptions options = {});
  ~HubUSBTransferModule() override;

  // Reply 46: the record with the whole length, then the name's bytes; one write.
  void WriteConnectLookupResponse(const std::string& nameBytes);

 protected:
  void ReadUsbDataLoop(const std::shared_ptr<UsbInterface>& interface) override;
  void Control(const UsbControlRecord& record) override;
  void Disconnect() override;
  // Every successful read while ready counts as received, once, by the loop itself.
  void ClearReceived() override {}
  void MarkReceived() override {}

 private:
  std::string ServerName() const;

  std::function<std::optional<std::string>()> m_serverName;
};

}  // namespace ulmo
