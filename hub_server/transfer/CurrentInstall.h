#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace ulmo {

// The key of the headset-client installation whose result the update window waits for. Only
// answers naming it may move that window, and only once: an answer under another key (an older
// installation, or one the program never started) is not this installation's result.
class CurrentInstall {
 public:
  // A new installation takes over; whatever was under way before no longer speaks for the window.
  void Begin(const std::string& cmdKey) {
    std::lock_guard lock(m_mutex);
    m_cmdKey = cmdKey;
  }
  // No installation is under way (one could not even be started).
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_cmdKey.reset();
  }
  bool Is(const std::string& cmdKey) const {
    std::lock_guard lock(m_mutex);
    return m_cmdKey && *m_cmdKey == cmdKey;
  }
  // Ends the installation when it is this one; true when it was, so its result is reported once.
  bool End(const std::string& cmdKey) {
    std::lock_guard lock(m_mutex);
    if (!m_cmdKey || *m_cmdKey != cmdKey) return false;
    m_cmdKey.reset();
    return true;
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_cmdKey;
};

}  // namespace ulmo
