#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "transport/TransferModule.h"

namespace ulmo {

// A transport for tests of TransferCenter and its owners: records the packets routed to it and
// lets the test play its link (claim, release, deliver, report). Every event runs on the calling
// thread. Like a real transport it takes only packets of the link it claimed last.
class FakeTransferModule : public TransferModule {
 public:
  explicit FakeTransferModule(ConnectionTypes type) : m_type(type) {}

  ConnectionTypes Type() const override { return m_type; }
  void Start() override { ++startCount; }
  void SendData(const std::uint8_t* bytes, std::size_t length, LinkId link) override {
    std::unique_lock lock(m_mutex);
    ++m_writesStarted;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return !m_holdSends; });
    if (link != m_link) {
      ++m_refused;
      return;
    }
    m_sent.emplace_back(bytes, bytes + length);
  }
  void SendBatch(const PacketBytes* packets, std::size_t count, LinkId link) override {
    {
      std::lock_guard lock(m_mutex);
      m_batches.push_back(count);
    }
    TransferModule::SendBatch(packets, count, link);
  }
  void Stop() override {
    ++stopCount;
    ReleaseSends();
  }

  // --- test side ---
  bool Claim() {
    LinkId link = kNoLink;
    bool claimed = OnReceiveConnectionCallback && OnReceiveConnectionCallback(m_type, &link);
    if (claimed) {
      std::lock_guard lock(m_mutex);
      m_link = link;
    }
    return claimed;
  }
  bool Release() {
    bool released = OnReceiveConnectionCallback && OnReceiveConnectionCallback(ConnectionTypes::NONE, nullptr);
    std::lock_guard lock(m_mutex);
    m_link = kNoLink;
    return released;
  }
  void ReportLink(bool connected) {
    if (OnConnectionStateChangedCallback) OnConnectionStateChangedCallback(connected);
  }
  void Deliver(std::int32_t dataType, std::int32_t dataChannel, const std::vector<std::uint8_t>& payload) {
    if (OnTransferServerDataCallback) {
      OnTransferServerDataCallback(dataType, dataChannel, payload.data(), static_cast<std::int32_t>(payload.size()));
    }
  }
  std::vector<std::vector<std::uint8_t>> Sent() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
  }
  // How many packets each SendBatch call carried, in order.
  std::vector<std::size_t> Batches() const {
    std::lock_guard lock(m_mutex);
    return m_batches;
  }
  // Packets that reached this transport for a link it no longer serves.
  int Refused() const {
    std::lock_guard lock(m_mutex);
    return m_refused;
  }
  // A stalled peer: every write waits inside SendData until ReleaseSends (or Stop).
  void HoldSends() {
    std::lock_guard lock(m_mutex);
    m_holdSends = true;
  }
  void ReleaseSends() {
    {
      std::lock_guard lock(m_mutex);
      m_holdSends = false;
    }
    m_cv.notify_all();
  }
  // Waits until n writes have begun (held ones included).
  void WaitForWrites(int n) {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_writesStarted >= n; });
  }

  std::atomic<int> startCount{0};
  std::atomic<int> stopCount{0};

 private:
  const ConnectionTypes m_type;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::vector<std::uint8_t>> m_sent;
  std::vector<std::size_t> m_batches;
  LinkId m_link = kNoLink;
  bool m_holdSends = false;
  int m_writesStarted = 0;
  int m_refused = 0;
};

}  // namespace ulmo
