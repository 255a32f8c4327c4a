// Keep-alives, silence, time-outs, restarts and the device's comings and goings, on the fake host
// and the manual clock.
#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "tests/transport/UsbFixture.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

Bytes KeepAlive(std::uint32_t index) {
  Bytes out = Packet(-1, -1, 4, 0);
  for (int i = 0; i < 4; ++i) out[28 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return out;
}

int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

class UsbLiveness : public UsbModuleTest, public ::testing::WithParamInterface<Submodules> {
 protected:
  void SetUp() override {
    UsbModuleTest::SetUp();
    Make(GetParam());
  }
  bool Desk() const { return GetParam() == Submodules::UlmoDesk; }
  // What the module wrote after the handshake reply.
  std::vector<Bytes> WritesAfterReply(FakeUsbInterface& interface) {
    auto writes = interface.Writes();
    return {writes.begin() + 1, writes.end()};
  }
};

TEST_P(UsbLiveness, KeepAliveWhenIdleForTwoTenthsTestedEveryThreeTenths) {
  auto interface = Plug(7);
  Handshake(*interface);
  // Nothing was sent yet on this loop: no keep-alive however long it stays idle.
  Tick();
  Tick();
  EXPECT_TRUE(WritesAfterReply(*interface).empty());

  std::uint8_t data[4] = {1, 2, 3, 4};
  m_channel->SendData(3, 0, 0, data, 4);
  m_channel->DrainSendQueue();
  Tick(100ms);  // not a monitor run yet
  Tick(200ms);  // the run 300 ms after the last one: 0.2 s idle, one keep-alive
  Tick();
  Tick(150ms);
  m_channel->SendData(3, 0, 0, data, 4);  // a packet postpones the next keep-alive
  m_channel->DrainSendQueue();
  Tick(150ms);
  auto writes = WritesAfterReply(*interface);
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].size(), 32u);
  EXPECT_EQ(writes[1], KeepAlive(1));
  EXPECT_EQ(writes[2], KeepAlive(2));
  EXPECT_EQ(writes[3].size(), 32u);  // the second packet; the run 150 ms after it sends nothing
  Tick();
  EXPECT_EQ(interface->Writes().back(), KeepAlive(3));
}

TEST_P(UsbLiveness, SilenceOfOneSecondRestartsTheLinkOnce) {
  auto interface = Plug(7);
  Handshake(*interface);
  Feed(*interface, Packet(3, 0, 4));  // data received now
  std::uint8_t data[4] = {};
  m_channel->SendData(3, 0, 0, data, 4);
  m_channel->DrainSendQueue();
  Tick();
  Tick();
  Tick();
  EXPECT_TRUE(m_usb->IsReady());
  EXPECT_EQ(Count("Timeout detected"), 0u);
  Tick(150ms);
  Tick(150ms);  // 1.2 s of silence at the fourth run
  Settle(*interface);
  EXPECT_EQ(Count("Timeout detected"), 1u);
  EXPECT_EQ(Count("Last data received data time 1700000000.000 Timeout detected 1.200"), 1u);
  EXPECT_FALSE(m_usb->IsReady());
  EXPECT_EQ(States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::NONE);
  // The run that found the silence still sent its keep-alive; the new loop has one chain.
  EXPECT_EQ(interface->Writes().back(), KeepAlive(4));
  EXPECT_EQ(m_usb->PendingMonitorRuns(), 1u);
  interface->ScriptResult(kIOReturnTimeout);  // the new loop's drain finds the pipe empty
  Settle(*interface);
  Handshake(*interface);
  EXPECT_EQ(States(), (std::vector<bool>{true, false, true}));
}

TEST_P(UsbLiveness, SixteenReadTimeOutsInARowEndTheReadyState) {
  auto interface = Plug(7);
  Handshake(*interface);
  interface->ScriptResult(kIOReturnTimeout, 10);
  interface->ScriptResult(kUsbTransactionTimeout, 5);
  Settle(*interface);
  EXPECT_TRUE(m_usb->IsReady());
  interface->ScriptResult(kIOReturnTimeout);
  Settle(*interface);
  EXPECT_FALSE(m_usb->IsReady());
  EXPECT_EQ(States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Count(Desk() ? "Read timeout limit reach, switch connection statue wait status"
                         : "Read timeout, switch connection statue wait status"),
            1u);
  // A read in between resets the count.
  Handshake(*interface);
  interface->ScriptResult(kIOReturnTimeout, 15);
  Feed(*interface, Packet(3, 0, 0));
  interface->ScriptResult(kIOReturnTimeout, 15);
  Settle(*interface);
  EXPECT_TRUE(m_usb->IsReady());
}

TEST_P(UsbLiveness, FailedReadEndsTheLoopUntilTheDeviceIsReplugged) {
  auto interface = Plug(7);
  Handshake(*interface);
  Feed(*interface, {});
  interface->ScriptResult(kIOReturnNoDevice);
  ASSERT_TRUE(WaitUntil([&] { return !m_usb->ReadThreadRunning(); }));
  m_usb->SyncProcessing();
  EXPECT_EQ(Count("Read data from usb failed, error kIOReturnNoDevice"), 1u);
  EXPECT_FALSE(m_usb->IsReady());
  EXPECT_FALSE(m_usb->ReadThreadRunning());
  EXPECT_EQ(States(), (std::vector<bool>{true, false}));
  m_host->Unplug(7);
  interface = Plug(7);
  Handshake(*interface);
}

TEST_P(UsbLiveness, ReplugTenTimesKeepsOneChainAndNoExtraThreads) {
  auto interface = Plug(1);
  Handshake(*interface);
  m_host->Unplug(1);
  m_usb->SyncLifecycle();
  int threads = ThreadCount();
  for (std::uint64_t id = 2; id < 12; ++id) {
    interface = Plug(id);
    Handshake(*interface);
    Feed(*interface, Packet(3, 0, 0));
    Tick();
    EXPECT_EQ(m_usb->PendingMonitorRuns(), 1u);
    m_host->Unplug(id);
    m_usb->SyncLifecycle();
    m_usb->SyncProcessing();
    EXPECT_EQ(m_usb->CurrentDeviceId(), 0u);
  }
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_LE(m_usb->PendingMonitorRuns(), 1u);
  EXPECT_EQ(States().size(), 22u);
  EXPECT_EQ(m_owner.Packets().size(), 10u);
}

TEST_P(UsbLiveness, TwoDevicesInOneNotificationAttachOnlyTheFirst) {
  auto first = FakeUsbDevice::Headset(1);
  auto second = FakeUsbDevice::Headset(2, 0x0352);
  first->Interface(static_cast<std::uint8_t>(m_interfaceNumber))->ScriptResult(kIOReturnTimeout);
  m_host->Plug({first, second});
  m_usb->SyncLifecycle();
  EXPECT_EQ(m_usb->CurrentDeviceId(), 1u);
  EXPECT_EQ(second->OpenCount(), 0);
  // The other product's notification came while the first headset was in use.
  EXPECT_EQ(Count("Skip add new device due to a device already in use"), 1u);
  auto third = FakeUsbDevice::Headset(3);
  auto fourth = FakeUsbDevice::Headset(4);
  m_host->Plug({third, fourth});
  m_usb->SyncLifecycle();
  EXPECT_EQ(Count("Skip add new device due to a device already in use"), 2u);
  EXPECT_EQ(third->OpenCount() + fourth->OpenCount(), 0);
  // Removing a device not in use is only logged; the one in use still goes afterwards.
  m_host->Unplug(2);
  m_usb->SyncLifecycle();
  EXPECT_EQ(m_usb->CurrentDeviceId(), 1u);
  m_host->Unplug(1);
  m_usb->SyncLifecycle();
  EXPECT_EQ(m_usb->CurrentDeviceId(), 0u);
  auto interface = Plug(5, 0x0352);
  EXPECT_EQ(m_usb->CurrentDeviceId(), 5u);
  Handshake(*interface);
}

TEST_P(UsbLiveness, RemovalDuringAWriteWaitsForTheWriterNotTheOtherWayRound) {
  auto device = FakeUsbDevice::Headset(7);
  std::weak_ptr<FakeUsbInterface> held = device->Interface(static_cast<std::uint8_t>(m_interfaceNumber));
  FakeUsbInterface* interface = held.lock().get();
  interface->ScriptResult(kIOReturnTimeout);
  m_host->Plug(device);
  device.reset();
  m_usb->SyncLifecycle();
  ASSERT_TRUE(interface->WaitIdle());
  Handshake(*interface);
  interface->CloseWriteGate();
  std::uint8_t data[64] = {};
  m_channel->SendData(3, 0, 0, data, sizeof data);
  ASSERT_TRUE(interface->WaitForWriteAtGate());
  m_host->Unplug(7);
  m_usb->SyncLifecycle();
  EXPECT_EQ(m_usb->CurrentDeviceId(), 0u);
  EXPECT_FALSE(held.expired());  // the writer still holds the interface
  interface->OpenWriteGate();
  m_channel->DrainSendQueue();
  m_usb->SyncMonitor();
  m_usb->SyncProcessing();
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(States(), (std::vector<bool>{true, false}));
}

INSTANTIATE_TEST_SUITE_P(Channels, UsbLiveness, ::testing::Values(Submodules::UlmoDesk, Submodules::UlmoHub),
                         [](const auto& testInfo) { return testInfo.param == Submodules::UlmoDesk ? "Desk" : "Hub"; });

TEST_F(UsbModuleTest, KeepAlivesOfOneModuleNeverOverlapItsPackets) {
  Make(Submodules::UlmoDesk);
  auto interface = Plug(7);
  Handshake(*interface);
  interface->CloseWriteGate();
  std::uint8_t data[16] = {};
  m_channel->SendData(3, 0, 0, data, sizeof data);
  ASSERT_TRUE(interface->WaitForWriteAtGate());
  m_clock.Advance(300ms);  // the keep-alive comes due on the monitor queue while the packet is held
  std::this_thread::sleep_for(20ms);
  interface->OpenWriteGate();
  m_channel->DrainSendQueue();
  m_usb->SyncMonitor();
  EXPECT_EQ(interface->MostConcurrentWrites(), 1);
  EXPECT_EQ(interface->WriteCount(), 3u);
}

TEST_F(UsbModuleTest, AckIndexWrapsAsAnUnsigned32BitNumber) {
  Make(Submodules::UlmoDesk);
  std::uint8_t buffer[32];
  m_usb->FillKeepAlive(buffer);
  EXPECT_EQ(Bytes(buffer, buffer + 32), KeepAlive(0));
}

}  // namespace
}  // namespace ulmo::testing
