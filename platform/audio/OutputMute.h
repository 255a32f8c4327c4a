#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio/AudioDevices.h"

namespace ulmo {

// The real output is muted while the headset takes the computer's sound. Once the sound leaves the
// headset that output gets back the mute it had before, or the user's speakers would stay silent
// after every headset session: unless someone else (the user, another program) changed it meanwhile,
// whose choice then stands.
class OutputMute {
 public:
  enum class GiveBackResult {
    nothingHeld,  // not muted by us since the last give-back
    givenBack,    // the earlier state written (or it already read so)
    leftAlone,    // changed by someone else while we held it
    unreachable,  // the server could not be asked; the state is kept for the next give-back
  };

  explicit OutputMute(std::shared_ptr<AudioDevices> devices);

  // Mutes the sink. The state to give back is the one read before the first mute since the last
  // give-back: muting again while held keeps it.
  bool Mute(const std::string& sinkName);
  GiveBackResult GiveBack();
  // The sink held muted by us, if any.
  std::optional<std::string> Held() const;

 private:
  struct Hold {
    std::string sink;
    bool before = false;
  };
  const std::shared_ptr<AudioDevices> m_devices;
  mutable std::mutex m_mutex;
  std::optional<Hold> m_hold;
};

}  // namespace ulmo
