/*
 * Timestamps each type-5 packet as it reaches the headset side, so a benchmark can time frames
 * without a real channel. SendToHeadset appends a steady-clock stamp and adds the length under
 * m_mutex, then wakes m_cv; WaitFor, Packets and Bytes read the same list and total under that
 * lock from other threads. CpuSeconds gives CPU time to set beside those wall times.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/ClientStatus.h"
#include "desk_protocol/DeskModules.h"

namespace ulmo::bench {

using Clock = std::chrono::steady_clock;

// Counts every thread of the process; tv_sec 1 and tv_nsec 250000000 give 1.25 s.
inline double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A desk host that stands in for the channel: it notes when each type-5 packet is finished.
class BenchHost : public DeskHost {
 public:
  void SendModuleData(std::int32_t, std::int32_t, const std::uint8_t*, std::int32_t) override {}
  void SendToHeadset(std::int32_t dataType, std::int32_t, const std::uint8_t*, std::int32_t length) override {
    if (dataType != 5) return;
    {
      std::lock_guard lock(m_mutex);
      m_done.push_back(Clock::now());
      m_bytes += static_cast<std::size_t>(length);
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    m_cv.notify_all();
  }
  bool IsClientConnected() const override { return true; }
  ClientStatus& Status() override { return m_status; }
  AudioCryption& AudioScrambler() override { return m_audio; }
  InputCryption& InputScrambler() override { return m_input; }
  const std::string& AppVersion() const override { return m_version; }

  std::size_t Packets() {
    std::lock_guard lock(m_mutex);
    return m_done.size();
  }
  // Waits for the n-th packet and gives the time it was finished.
  Clock::time_point WaitFor(std::size_t n) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_done.size() >= n; });
    return m_done.size() >= n ? m_done[n - 1] : Clock::now();
  }
  std::size_t Bytes() {
    std::lock_guard lock(m_mutex);
    return m_bytes;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Clock::time_point> m_done;
  std::size_t m_bytes = 0;
  ClientStatus m_status;
  AudioCryption m_audio;
  InputCryption m_input;
  std::string m_version = "bench";
};

}  // namespace ulmo::bench
