/*
 * Stands in for a PacketChannel in owners' tests. The owner's calls are stored under one mutex:
 * callbacks, checks, and every SendData as a Sent record. The test then plays the link with
 * Connect, Disconnect and Receive. These copy the registered callbacks under the lock and call
 * them outside it, so a callback may call back into the channel without deadlocking. TakeSent
 * drains the record, while SentSoFar copies it.
 */
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/PacketChannel.h"

namespace ulmo {

// A channel for owners' tests: records what is sent and lets the test play the transports.
// Every injected event runs on the calling thread.
class FakePacketChannel : public PacketChannel {
 public:
  // One recorded SendData call; bytes holds a copy of the payload.
  struct Sent {
    std::int32_t dataType;
    std::int32_t priority;
    std::int32_t channel;
    std::vector<std::uint8_t> bytes;
  };

  void StartConnection(OnConnectionStateChangedCallback onState, OnTransferServerDataCallback onData) override {
    std::lock_guard lock(m_mutex);
    m_onState = std::move(onState);
    m_onData = std::move(onData);
    ++startCount;
  }
  void SendData(std::int32_t dataType, std::int32_t priority, std::int32_t channel, const void* bytes,
                std::int32_t length) override {
    Sent s{dataType, priority, channel, {}};
    // A null pointer or a non-positive length records an empty payload instead of reading from it.
    if (bytes && length > 0) {
      auto* p = static_cast<const std::uint8_t*>(bytes);
      s.bytes.assign(p, p + length);
    }
    std::lock_guard lock(m_mutex);
    m_sent.push_back(std::move(s));
  }
  ConnectionTypes CurrentConnectionType() const override {
    std::lock_guard lock(m_mutex);
    return m_type;
  }
  void SetConnectionTypeCallback(ConnectionTypeChangedCallback callback) override {
    std::lock_guard lock(m_mutex);
    m_onType = std::move(callback);
  }
  void SetTcpAdmission(AdmissionCheck check) override {
    std::lock_guard lock(m_mutex);
    admission = std::move(check);
  }
  void SetTcpPayloadCheck(PayloadCheck check) override {
    std::lock_guard lock(m_mutex);
    payloadCheck = std::move(check);
  }
  std::string TcpPeerAddress() const override {
    std::lock_guard lock(m_mutex);
    // An address is reported only while TCP owns the channel; Disconnect also clears it.
    return m_type == ConnectionTypes::TCP ? peerAddress : std::string();
  }

  // Counts the requests; the test decides whether and when the link then ends (Disconnect).
  void CloseTcpClient() override {
    std::lock_guard lock(m_mutex);
    ++closeTcpClientCount;
  }

  // Atomic, so a test can flip congestion from any thread without taking the mutex.
  bool IsSendCongested() const override { return congested.load(); }

  // --- test side ---
  // A transport's link comes up and claims the channel (type callback, then state callback).
  void Connect(ConnectionTypes via, std::string peer = "127.0.0.1") {
    ConnectionTypeChangedCallback onType;
    OnConnectionStateChangedCallback onState;
    {
      std::lock_guard lock(m_mutex);
      // m_type is set before either callback runs, so CurrentConnectionType called inside them
      // already returns the new type.
      m_type = via;
      peerAddress = std::move(peer);
      onType = m_onType;
      onState = m_onState;
    }
    if (onType) onType(via);
    if (onState) onState(true, via);
  }
  // The owning link ends.
  void Disconnect(ConnectionTypes via) {
    ConnectionTypeChangedCallback onType;
    OnConnectionStateChangedCallback onState;
    {
      std::lock_guard lock(m_mutex);
      m_type = ConnectionTypes::NONE;
      peerAddress.clear();
      onType = m_onType;
      onState = m_onState;
    }
    if (onType) onType(ConnectionTypes::NONE);
    // The type callback gets NONE, while the state callback still names the link that ended.
    if (onState) onState(false, via);
  }
  void Receive(std::int32_t dataType, std::int32_t dataChannel, const std::vector<std::uint8_t>& payload,
               ConnectionTypes via) {
    OnTransferServerDataCallback onData;
    {
      std::lock_guard lock(m_mutex);
      onData = m_onData;
    }
    // The payload pointer is valid only for the duration of the callback.
    if (onData) onData(dataType, dataChannel, payload.data(), static_cast<std::int32_t>(payload.size()), via);
  }
  void Receive(std::int32_t dataType, std::int32_t dataChannel, std::string_view text, ConnectionTypes via) {
    Receive(dataType, dataChannel, std::vector<std::uint8_t>(text.begin(), text.end()), via);
  }
  bool Admits(const std::string& peer) const {
    std::lock_guard lock(m_mutex);
    // With no admission check set, every peer is admitted.
    return !admission || admission(peer);
  }
  std::vector<Sent> TakeSent() {
    std::lock_guard lock(m_mutex);
    auto out = std::move(m_sent);
    // A moved-from vector is only guaranteed to be valid, so clear makes it certainly empty for
    // later recording.
    m_sent.clear();
    return out;
  }
  std::vector<Sent> SentSoFar() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
  }

  int startCount = 0;
  int closeTcpClientCount = 0;
  std::atomic<bool> congested{false};
  AdmissionCheck admission;
  PayloadCheck payloadCheck;
  std::string peerAddress;

 private:
  mutable std::mutex m_mutex;
  ConnectionTypes m_type = ConnectionTypes::NONE;
  ConnectionTypeChangedCallback m_onType;
  OnConnectionStateChangedCallback m_onState;
  OnTransferServerDataCallback m_onData;
  std::vector<Sent> m_sent;
};

}  // namespace ulmo
