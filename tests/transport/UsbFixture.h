/*
 * Builds control records and transfer packets as bytes, and provides a fixture that joins one USB
 * transfer module and a fake TCP module in a TransferCenter, on a fake USB host with a manual
 * clock. Tests call Make first, then Plug to attach a headset's interface, then Feed scripted
 * reads. Each read is waited out on the reader and then on the processing queue before anything is
 * checked. Tick drives the monitor by advancing the clock. The owner's callbacks land in m_owner,
 * which Types and States filter.
 */
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/runtime/Clock.h"
#include "platform/usb/fake/FakeUsbHost.h"
#include "tests/transport/ChannelFixture.h"
#include "transport/TransferCenter.h"
#include "transport/TransferHeader.h"
#include "transport/fake/FakeTransferModule.h"
#include "transport/usb/HubUsbTransferModule.h"
#include "transport/usb/UsbReadParser.h"

namespace ulmo::testing {

using Bytes = std::vector<std::uint8_t>;

// Defaults give a well-formed 16-byte record. Tests pass another magic or length to make it
// malformed, and the fourth field is always zero.
inline Bytes Record(std::uint32_t code, std::uint32_t magic = kUsbControlMagic, std::uint32_t length = 16) {
  Bytes out(16);
  EncodeUsbControlRecord({code, magic, length, 0}, out.data());
  return out;
}

// Priority is 0 and the payload is fill bytes, so Packet(9, 2, 12) is 28 + 12 = 40 bytes.
inline Bytes Packet(std::int32_t type, std::int32_t channel, std::size_t payloadLength, std::uint8_t fill = 0x5A) {
  Bytes out(kTransferHeaderSize + payloadLength, fill);
  EncodeTransferHeader(MakeTransferHeader(type, 0, channel, static_cast<std::int32_t>(payloadLength)), out.data());
  return out;
}

// Concatenates in order, so several records or packets arrive in one read.
inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One USB module of either channel on a real channel (whose TCP side is a fake transport), a fake
// USB host and a manual clock. The owner's events are recorded.
class UsbModuleTest : public LogCapture {
 protected:
  // The channel is stopped and destroyed while the log capture is still in place.
  void TearDown() override {
    if (m_channel) m_channel->Stop();
    m_channel.reset();
    LogCapture::TearDown();
  }

  void Make(Submodules submodule) {
    // The desk uses interface 3 and the hub uses 4. Handshake picks its connect code from this
    // value.
    m_interfaceNumber = submodule == Submodules::UlmoDesk ? 3 : 4;
    UsbModuleOptions options;
    options.host = m_host;
    options.clock = &m_clock;
    options.serverName = [this]() -> std::optional<std::string> {
      std::lock_guard lock(m_nameMutex);
      return m_serverName;
    };
    auto usb = MakeUsbTransferModule(m_interfaceNumber, submodule, "UsbTest", std::move(options));
    // These raw pointers are taken before ownership moves into the TransferCenter, and they stay
    // valid only until m_channel is reset.
    m_usb = static_cast<USBTransferModule*>(usb.get());
    auto tcp = std::make_unique<FakeTransferModule>(ConnectionTypes::TCP);
    m_tcp = tcp.get();
    m_channel = std::make_unique<TransferCenter>(submodule, "UsbTest", std::move(tcp), std::move(usb));
    m_channel->SetConnectionTypeCallback([this](ConnectionTypes type) { m_owner.OnType(type); });
    m_channel->StartConnection(
        [this](bool connected, ConnectionTypes via) { m_owner.OnState(connected, via); },
        [this](std::int32_t type, std::int32_t channel, const std::uint8_t* data, std::int32_t length,
               ConnectionTypes via) { m_owner.OnPacket(type, channel, data, length, via); });
  }

  // Plugs a headset in and waits until the module's read loop drained the empty pipe.
  std::shared_ptr<FakeUsbInterface> Plug(std::uint64_t id, std::uint16_t product = 0x034B) {
    auto device = FakeUsbDevice::Headset(id, product);
    auto interface = device->Interface(static_cast<std::uint8_t>(m_interfaceNumber));
    // Scripted before plugging, so the loop's first read finds an empty pipe. WaitIdle then
    // confirms that read was consumed.
    interface->ScriptResult(kIOReturnTimeout);  // the pipe is empty when the loop drains it
    m_host->Plug(device);
    m_usb->SyncLifecycle();
    EXPECT_TRUE(interface->WaitIdle());
    return interface;
  }
  // One read, then everything it caused on the reader and the processing queue.
  void Feed(FakeUsbInterface& interface, Bytes bytes) {
    interface.ScriptRead(std::move(bytes));
    Settle(interface);
  }
  void Settle(FakeUsbInterface& interface) {
    // The reader must be idle first, so that the processing sync covers everything the read
    // queued.
    EXPECT_TRUE(interface.WaitIdle());
    m_usb->SyncProcessing();
  }
  void Handshake(FakeUsbInterface& interface) {
    // Sends code 1 on the desk interface or 41 on the hub. ASSERT stops the test if the link is
    // not ready.
    Feed(interface, Record(m_interfaceNumber == 3 ? 1 : 41));
    ASSERT_TRUE(m_usb->IsReady());
  }
  // Moves the manual clock one monitor period and waits for the run (and a restart it queued).
  void Tick(std::chrono::milliseconds step = USBTransferModule::kMonitorPeriod) {
    // Lifecycle is synced after the monitor because a monitor run can queue a restart. Processing
    // is synced last.
    m_clock.Advance(step);
    m_usb->SyncMonitor();
    m_usb->SyncLifecycle();
    m_usb->SyncProcessing();
  }
  void SetServerName(std::optional<std::string> name) {
    std::lock_guard lock(m_nameMutex);
    m_serverName = std::move(name);
  }
  std::vector<ConnectionTypes> Types() const {
    std::vector<ConnectionTypes> out;
    for (auto& e : m_owner.Events()) {
      if (e.kind == OwnerEvent::Kind::Type) out.push_back(e.via);
    }
    return out;
  }
  std::vector<bool> States() const {
    std::vector<bool> out;
    for (auto& e : m_owner.Events()) {
      if (e.kind == OwnerEvent::Kind::Connected) out.push_back(true);
      if (e.kind == OwnerEvent::Kind::Disconnected) out.push_back(false);
    }
    return out;
  }

  // These members are declared before m_channel, so they are destroyed after it.
  ManualClock m_clock;
  std::shared_ptr<FakeUsbHost> m_host = std::make_shared<FakeUsbHost>();
  RecordingOwner m_owner;
  std::unique_ptr<TransferCenter> m_channel;
  USBTransferModule* m_usb = nullptr;
  FakeTransferModule* m_tcp = nullptr;
  std::uint32_t m_interfaceNumber = 3;
  // Guards m_serverName between SetServerName and the module's name callback.
  std::mutex m_nameMutex;
  std::optional<std::string> m_serverName;
};

}  // namespace ulmo::testing
