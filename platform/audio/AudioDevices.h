#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ulmo {

// The computer's audio devices as the audio server lists them.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // The names users see for every device, playback and recording, in the server's order; none when
  // the server cannot be asked (not running, not answering in time).
  virtual std::optional<std::vector<std::string>> DeviceNames() = 0;
};

}  // namespace ulmo
