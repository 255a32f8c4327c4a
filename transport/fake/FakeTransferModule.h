#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "transport/TransferModule.h"

namespace ulmo {

// A transport for tests of TransferCenter and its owners: records the packets routed to it and
// lets the test play its link (claim, release, deliver, report). Every event runs on the calling
// thread.
class FakeTransferModule : public TransferModule {
 public:
  explicit FakeTransferModule(ConnectionTypes type) : m_type(type) {}

  ConnectionTypes Type() const override { return m_type; }
  void Start() override { ++startCount; }
  void SendData(const std::uint8_t* bytes, std::size_t length) override {
    std::lock_guard lock(m_mutex);
    m_sent.emplace_back(bytes, bytes + length);
  }
  void Stop() override { ++stopCount; }

  // --- test side ---
  bool Claim() { return OnReceiveConnectionCallback && OnReceiveConnectionCallback(m_type); }
  bool Release() { return OnReceiveConnectionCallback && OnReceiveConnectionCallback(ConnectionTypes::NONE); }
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

  std::atomic<int> startCount{0};
  std::atomic<int> stopCount{0};

 private:
  const ConnectionTypes m_type;
  mutable std::mutex m_mutex;
  std::vector<std::vector<std::uint8_t>> m_sent;
};

}  // namespace ulmo
