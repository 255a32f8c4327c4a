#pragma once

#include <chrono>
#include <memory>

#include "platform/audio/AudioDevices.h"

namespace ulmo {

// Lists the PulseAudio (or PipeWire-Pulse) sinks, then sources, by description with one short-lived
// connection per call. The call never waits longer than the time-out, whatever the server does.
class PulseAudioDevices : public AudioDevices {
 public:
  explicit PulseAudioDevices(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  std::optional<std::vector<std::string>> DeviceNames() override;

 private:
  std::chrono::milliseconds m_timeout;
};

// The backend the application uses on this machine.
std::shared_ptr<AudioDevices> MakeSystemAudioDevices();

}  // namespace ulmo
