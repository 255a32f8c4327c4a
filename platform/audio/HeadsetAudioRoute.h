#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio/AudioDevices.h"

namespace ulmo {

inline constexpr const char* kHeadsetSinkName = "ulmo_hub_headset";
inline constexpr const char* kHeadsetSinkDescription = "ULMO Hub Headset";

// While the headset takes the computer's sound, what programs play goes to a private null sink whose
// monitor is recorded for the headset: the other programs' playing streams are moved there and it
// becomes the default sink, so new streams follow. This program's own streams (the headset's voice
// into "ULMO Hub Mic") stay where they are, both ways. (Muting the real output would silence its monitor as well, so the sound
// cannot be taken from there.) Release puts every stream and the default back on the real output and
// removes the private sink, so the computer is never left routed into a sink that no longer exists.
class HeadsetAudioRoute {
 public:
  explicit HeadsetAudioRoute(std::shared_ptr<AudioDevices> devices);
  ~HeadsetAudioRoute();
  HeadsetAudioRoute(const HeadsetAudioRoute&) = delete;
  HeadsetAudioRoute& operator=(const HeadsetAudioRoute&) = delete;

  // The default output when it is not our private sink (a crash may have left that the default).
  std::optional<std::string> RealOutput();
  // Routes the computer's sound into the private sink (again, for streams started since, when already
  // engaged). The source to record for the headset, or none when the server cannot be asked.
  std::optional<std::string> Engage();
  // Undoes Engage; nothing when not engaged.
  void Release();
  // Undoes what a run that ended while routing left (the private sink, the default on it, streams
  // in it) when this route is not engaged; true when there was such a sink.
  bool TakeBackLeftover();
  bool IsEngaged() const;

 private:
  std::optional<std::string> RealOutputLocked();
  std::optional<std::uint32_t> PrivateSinkLocked();
  void MoveRecordersLocked(const std::string& from, const std::string& to);
  // Everything on the private sink back to the real output, which becomes the default again, and
  // the private sink removed.
  void ReleaseLocked(const std::string& real);

  const std::shared_ptr<AudioDevices> m_devices;
  mutable std::mutex m_mutex;
  bool m_engaged = false;
  std::string m_realOutput;
  // The real output of the last engagement, kept after release.
  std::string m_lastRealOutput;
};

}  // namespace ulmo
