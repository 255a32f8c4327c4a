#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ScriptedHeadset.h"
#include "tests/transport/LogCapture.h"
#include "transport/TransferCenter.h"
#include "transport/fake/FakeTransferModule.h"

namespace ulmo::testing {

using namespace std::chrono_literals;

// Polls every 5 ms. A condition that already holds returns true even with a zero time-out, and the
// condition is checked before the deadline on each pass.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a channel's owner heard, in the order it heard it.
struct OwnerEvent {
  enum class Kind { Connected, Disconnected, Packet, Type };
  Kind kind;
  ConnectionTypes via = ConnectionTypes::NONE;  // the type itself for Kind::Type
  std::int32_t dataType = 0;
  std::int32_t dataChannel = 0;
  std::vector<std::uint8_t> payload;
};

class RecordingOwner {
 public:
  void OnState(bool connected, ConnectionTypes via) {
    Add({connected ? OwnerEvent::Kind::Connected : OwnerEvent::Kind::Disconnected, via, 0, 0, {}});
  }
  void OnPacket(std::int32_t type, std::int32_t channel, const std::uint8_t* data, std::int32_t length,
                ConnectionTypes via) {
    // The delay comes first, then the packet blocks while the owner is held; both waits happen
    // before the event is recorded, so held packets are absent from Events.
    if (int delay = packetDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    {
      std::unique_lock lock(m_mutex);
      // Shares the condition variable that Add notifies and Unhold wakes.
      m_cv.wait(lock, [&] { return !m_held; });
    }
    Add({OwnerEvent::Kind::Packet, via, type, channel, std::vector<std::uint8_t>(data, data + length)});
  }
  void OnType(ConnectionTypes type) { Add({OwnerEvent::Kind::Type, type, 0, 0, {}}); }

  // Returns a copy, so callers iterate without holding the lock while callbacks keep adding
  // events.
  std::vector<OwnerEvent> Events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::size_t CountOf(OwnerEvent::Kind kind) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& e : m_events) n += e.kind == kind;
    return n;
  }
  std::vector<OwnerEvent> Packets() const {
    std::vector<OwnerEvent> out;
    for (auto& e : Events()) {
      if (e.kind == OwnerEvent::Kind::Packet) out.push_back(e);
    }
    return out;
  }
  // A slow owner: lets the transport run ahead of the deliveries.
  std::atomic<int> packetDelayMs{0};
  // A stuck owner: every packet waits until Unhold.
  void Hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
  }
  void Unhold() {
    {
      std::lock_guard lock(m_mutex);
      m_held = false;
    }
    m_cv.notify_all();
  }

  // Waits until at least n events of the kind have arrived.
  bool WaitFor(OwnerEvent::Kind kind, std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(m_mutex);
    // Recounts under the lock on every notification from Add, so events recorded before the call
    // count too.
    return m_cv.wait_for(lock, timeout, [&] {
      std::size_t count = 0;
      for (const auto& e : m_events) count += e.kind == kind;
      return count >= n;
    });
  }

 private:
  void Add(OwnerEvent event) {
    {
      std::lock_guard lock(m_mutex);
      m_events.push_back(std::move(event));
    }
    m_cv.notify_all();
  }
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<OwnerEvent> m_events;
  // Read only in OnPacket; Hold and Unhold set it under m_mutex.
  bool m_held = false;
};

// A started channel on 127.0.0.1 with ports chosen by the system and a fake USB transport.
class ChannelTest : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    MakeChannel();
  }
  void TearDown() override {
    // Unhold comes first so a delivery stuck in OnPacket can finish before the headsets close and
    // the channel stops.
    m_owner.Unhold();
    for (auto& headset : m_headsets) headset->Close();
    if (m_channel) m_channel->Stop();
    m_channel.reset();
    LogCapture::TearDown();
  }

  void MakeChannel(Clock* clock = nullptr) {
    TransferCenter::Options options;
    options.bindAddress = "127.0.0.1";
    auto usb = std::make_unique<FakeTransferModule>(ConnectionTypes::USB);
    m_usb = usb.get();
    options.usbModule = std::move(usb);
    // Reads m_serverName under its own mutex on each call, so SetServerName changes later
    // discovery answers without rebuilding the channel.
    options.serverName = [this]() -> std::optional<std::string> {
      std::lock_guard lock(m_nameMutex);
      return m_serverName;
    };
    options.clock = clock;
    options.tcpLink = m_tcpLink;
    options.sendQueue = m_sendQueue;
    m_channel = std::make_unique<TransferCenter>(4, 0, 0, Submodules::UlmoHub, "UlmoHubMac", std::move(options));
    m_channel->SetConnectionTypeCallback([this](ConnectionTypes type) { m_owner.OnType(type); });
    // The admission check is installed only when the test has given one.
    if (m_admission) m_channel->SetTcpAdmission(m_admission);
    m_channel->StartConnection(
        [this](bool connected, ConnectionTypes via) { m_owner.OnState(connected, via); },
        [this](std::int32_t type, std::int32_t channel, const std::uint8_t* data, std::int32_t length,
               ConnectionTypes via) { m_owner.OnPacket(type, channel, data, length, via); });
  }

  void SetServerName(std::optional<std::string> name) {
    std::lock_guard lock(m_nameMutex);
    m_serverName = std::move(name);
  }

  ScriptedHeadset& NewHeadset() {
    // Kept behind unique_ptr so references already handed out stay valid when the vector grows.
    m_headsets.push_back(std::make_unique<ScriptedHeadset>());
    return *m_headsets.back();
  }
  // A headset that is connected and owns the channel.
  ScriptedHeadset& ConnectedHeadset() {
    // Counts connections before connecting, so the wait is satisfied only by this headset's
    // connection. EXPECT rather than ASSERT still returns the headset when either step fails.
    std::size_t before = m_owner.CountOf(OwnerEvent::Kind::Connected);
    auto& headset = NewHeadset();
    EXPECT_TRUE(headset.Connect(m_channel->TcpPort()));
    EXPECT_TRUE(m_owner.WaitFor(OwnerEvent::Kind::Connected, before + 1));
    return headset;
  }

  RecordingOwner m_owner;
  std::unique_ptr<TransferCenter> m_channel;
  FakeTransferModule* m_usb = nullptr;
  AdmissionCheck m_admission;
  TcpLinkSettings m_tcpLink;
  SendQueueLimits m_sendQueue;
  std::mutex m_nameMutex;
  std::optional<std::string> m_serverName;
  std::vector<std::unique_ptr<ScriptedHeadset>> m_headsets;
};

}  // namespace ulmo::testing
