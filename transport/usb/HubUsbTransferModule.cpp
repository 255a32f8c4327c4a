/*
 * Adapts the desk USB module to the hub channel. The read loop hands each read to the hub parser,
 * which calls back into Control, Disconnect and Packet on this object. Control answers 41 by
 * claiming the channel with reply 42. It answers 45 with a 46 record followed by the sanitized
 * server name, all in one write. A disconnect record gives up the link through the base class.
 * Received time is stamped once per read by the loop itself, which is why the per-step hooks are
 * empty.
 */
#include "transport/usb/HubUsbTransferModule.h"

#include <cstring>
#include <vector>

#include "transport/udp/DiscoveryReply.h"

namespace ulmo {

HubUSBTransferModule::HubUSBTransferModule(std::uint32_t usbInterface, Submodules submodule, std::string tag,
                                           UsbModuleOptions options)
    : USBTransferModule(usbInterface, submodule, std::move(tag), options),
      m_serverName(std::move(options.serverName)) {}

// The read thread runs this class's loop: it must have ended before this part of the object goes.
HubUSBTransferModule::~HubUSBTransferModule() { Stop(); }

std::string HubUSBTransferModule::ServerName() const {
  // The name source is optional: without one, or when it yields nothing, the default name is used.
  std::optional<std::string> name = m_serverName ? m_serverName() : std::nullopt;
  // Whatever the settings hold, the headset gets valid UTF-8 that fits its read.
  return SanitizeUtf8(name ? *name : std::string(kDefaultServerName), kMaxServerNameBytes);
}

void HubUSBTransferModule::WriteConnectLookupResponse(const std::string& nameBytes) {
  // The length field counts the whole reply, so a 5-byte name gives 16 + 5 = 21.
  std::vector<std::uint8_t> reply(kUsbControlRecordSize + nameBytes.size());
  EncodeUsbControlRecord({46, kUsbControlMagic, static_cast<std::uint32_t>(reply.size()), 0}, reply.data());
  if (!nameBytes.empty()) std::memcpy(reply.data() + kUsbControlRecordSize, nameBytes.data(), nameBytes.size());
  IOReturn result = WriteRaw(reply.data(), reply.size());
  Log(LogLevel::info, "Return connect lookup res " + std::to_string(result));
}

void HubUSBTransferModule::Control(const UsbControlRecord& record) {
  switch (record.code) {
    case 41:
      Log(LogLevel::info, "Return connect request");
      // The headset hears of success only when the channel is really its.
      if (!ClaimChannel(42, nullptr)) {
        LimitedWarning(LogLevel::warning, "Connect request refused, the channel is held by another transport");
      }
      return;
    case 45:
      WriteConnectLookupResponse(ServerName());
      return;
    case 1:
      LimitedWarning(LogLevel::warning, "Unsupport TQ connect request");
      return;
    case 20:
      LimitedWarning(LogLevel::warning, "Unsupport TQ connect lookup");
      return;
    default:
      LimitedWarning(LogLevel::warning, "Unknown header " + std::to_string(record.code));
  }
}

void HubUSBTransferModule::Disconnect() {
  Log(LogLevel::info, "Received USB disconnect event");
  GiveUpLink();
}

void HubUSBTransferModule::ReadUsbDataLoop(const std::shared_ptr<UsbInterface>& interface) {
  RunReadLoop(*interface,
              {"HubUsb start read USB", LogLevel::warning, "Read timeout, switch connection statue wait status"},
              [this](const std::uint8_t* data, std::size_t length) {
                // Before the link is ready each read is parsed as a handshake, and returning false
                // keeps the loop's timeout count from being reset.
                if (!isConnecionToClientReady) {
                  ParseHubUsbRead(data, length, *this);
                  return false;
                }
                // Stamped before parsing, so a packet in this read counts as received for the
                // monitor's timeout.
                m_lastRecvCounter = Now();
                ParseHubUsbRead(data, length, *this);
                return true;
              });
}

}  // namespace ulmo
