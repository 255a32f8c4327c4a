#pragma once

#include <atomic>
#include <mutex>

#include "platform/audio/AudioDevices.h"

namespace ulmo {

// Answers with the names a test sets, or with no list to play an unreachable audio server.
class FakeAudioDevices : public AudioDevices {
 public:
  void SetDeviceNames(std::optional<std::vector<std::string>> names) {
    std::lock_guard lock(m_mutex);
    m_names = std::move(names);
  }
  std::optional<std::vector<std::string>> DeviceNames() override {
    ++m_calls;
    std::lock_guard lock(m_mutex);
    return m_names;
  }
  int Calls() const { return m_calls; }

 private:
  std::mutex m_mutex;
  std::optional<std::vector<std::string>> m_names = std::vector<std::string>{};
  std::atomic<int> m_calls{0};
};

}  // namespace ulmo
