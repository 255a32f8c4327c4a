#include "platform/audio/OutputMute.h"

namespace ulmo {

OutputMute::OutputMute(std::shared_ptr<AudioDevices> devices) : m_devices(std::move(devices)) {}

bool OutputMute::Mute(const std::string& sinkName) {
  std::lock_guard lock(m_mutex);
  // Another sink held (the default output changed between two sessions): give that one back first.
  if (m_hold && m_hold->sink != sinkName) {
    if (m_devices->SinkMute(m_hold->sink) == true) m_devices->SetSinkMute(m_hold->sink, m_hold->before);
    m_hold.reset();
  }
  if (!m_hold) {
    const auto before = m_devices->SinkMute(sinkName);
    if (!before) return false;
    m_hold = Hold{sinkName, *before};
  }
  return m_devices->SetSinkMute(sinkName, true);
}

OutputMute::GiveBackResult OutputMute::GiveBack() {
  std::lock_guard lock(m_mutex);
  if (!m_hold) return GiveBackResult::nothingHeld;
  const auto now = m_devices->SinkMute(m_hold->sink);
  if (!now) {
    // A sink that is gone has nothing to give back to; a server that does not answer may later.
    if (m_devices->Sinks()) {
      m_hold.reset();
      return GiveBackResult::leftAlone;
    }
    return GiveBackResult::unreachable;
  }
  const Hold hold = *m_hold;
  m_hold.reset();
  // We left it muted; anything else is someone's choice since.
  if (!*now) return GiveBackResult::leftAlone;
  if (!hold.before) m_devices->SetSinkMute(hold.sink, false);
  return GiveBackResult::givenBack;
}

std::optional<std::string> OutputMute::Held() const {
  std::lock_guard lock(m_mutex);
  if (!m_hold) return std::nullopt;
  return m_hold->sink;
}

}  // namespace ulmo
