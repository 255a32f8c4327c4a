#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/ClientStatus.h"
#include "desk_protocol/DeskModules.h"

namespace ulmo::testing {

// A desk host that keeps everything the module under test sends, with its own client status and
// scramblers, so a module is tested without the real host or a channel.
class RecordingDeskHost : public DeskHost {
 public:
  struct Sent {
    std::int32_t dataType;
    std::int32_t dataChannel;
    std::vector<std::uint8_t> bytes;
    bool toHeadset;  // SendToHeadset rather than SendModuleData
  };

  void SendModuleData(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                      std::int32_t length) override {
    Record(dataType, dataChannel, bytes, length, false);
    if (onModuleData) onModuleData(dataType, dataChannel, bytes, length);
  }
  void SendToHeadset(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                     std::int32_t length) override {
    if (status.IsPaused() || !connected) return;
    Record(dataType, dataChannel, bytes, length, true);
  }
  bool IsClientConnected() const override { return connected; }
  ClientStatus& Status() override { return status; }
  AudioCryption& AudioScrambler() override { return audio; }
  InputCryption& InputScrambler() override { return input; }
  const std::string& AppVersion() const override { return version; }
  bool IsSendCongested() const override { return congested.load(); }

  std::vector<Sent> Take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_sent, {});
  }
  std::vector<Sent> Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
  }
  std::vector<Sent> OfType(std::int32_t dataType) const {
    std::lock_guard lock(m_mutex);
    std::vector<Sent> out;
    for (const auto& s : m_sent)
      if (s.dataType == dataType) out.push_back(s);
    return out;
  }

  // Called for every SendModuleData, after it is recorded (for example to play the encoder).
  std::function<void(std::int32_t, std::int32_t, const std::uint8_t*, std::int32_t)> onModuleData;
  bool connected = true;
  std::atomic<bool> congested{false};
  ClientStatus status;
  AudioCryption audio;
  InputCryption input;
  std::string version = "1.0.0";

 private:
  void Record(std::int32_t t, std::int32_t ch, const std::uint8_t* b, std::int32_t n, bool toHeadset) {
    std::lock_guard lock(m_mutex);
    m_sent.push_back({t, ch, std::vector<std::uint8_t>(b, b + (n > 0 ? n : 0)), toHeadset});
  }
  mutable std::mutex m_mutex;
  std::vector<Sent> m_sent;
};

}  // namespace ulmo::testing
