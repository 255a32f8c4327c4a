/*
 * Collects the packets encoders hand to their output callback, along with each packet's data type
 * and channel, and lets a test wait until a given number have arrived. HeaderOf reads a packet's
 * leading EncodeDataHeader, and NalTypesOf lists the NAL unit types in the payload after it.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "Shared/Encode/EncodeDataHeader.h"

namespace ulmo::testing {

// Keeps every packet an encoder hands out; the encoders call it on their session's thread.
class PacketSink {
 public:
  // Copies the bytes, so the sink never depends on the encoder's buffer after the call, then wakes
  // waiters once the lock is released.
  void operator()(std::int32_t dataType, std::int32_t channel, const std::uint8_t* bytes, std::int32_t length) {
    {
      std::lock_guard lock(m_mutex);
      m_types.push_back({dataType, channel});
      m_packets.emplace_back(bytes, bytes + length);
    }
    m_cv.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(m_mutex);
    // Counts every packet since the last Clear, so a wait for n includes the earlier ones. Returns
    // false when the timeout passes.
    return m_cv.wait_for(lock, timeout, [&] { return m_packets.size() >= count; });
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_packets.clear();
    m_types.clear();
  }
  std::vector<std::vector<std::uint8_t>> Packets() const {
    std::lock_guard lock(m_mutex);
    return m_packets;
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> TypesAndChannels() const {
    std::lock_guard lock(m_mutex);
    return m_types;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::vector<std::uint8_t>> m_packets;
  std::vector<std::pair<std::int32_t, std::int32_t>> m_types;
};

inline EncodeDataHeader HeaderOf(const std::vector<std::uint8_t>& packet) {
  EncodeDataHeader h;
  // A packet shorter than the header gives a default header.
  if (packet.size() >= EncodeDataHeader::kSize) std::memcpy(&h, packet.data(), EncodeDataHeader::kSize);
  return h;
}

// NAL unit types in the order they follow the header, each read behind a 4-byte start code.
inline std::vector<int> NalTypesOf(const std::vector<std::uint8_t>& packet) {
  std::vector<int> types;
  // Stops four bytes before the end so the type byte after a start code is always inside the
  // packet. Only 4-byte start codes are recognised.
  for (std::size_t i = EncodeDataHeader::kSize; i + 4 < packet.size(); ++i) {
    if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 0 && packet[i + 3] == 1) {
      types.push_back(packet[i + 4] & 0x1f);
      // Skips the rest of the start code; the loop's increment then lands on the unit's header
      // byte.
      i += 3;
    }
  }
  return types;
}

}  // namespace ulmo::testing
