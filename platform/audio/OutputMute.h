#pragma once

#include <filesystem>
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

  // With a record file, a hold is also written there while it lasts, so the next start after a
  // crash can give the mute back (GiveBackLeftover).
  explicit OutputMute(std::shared_ptr<AudioDevices> devices, std::filesystem::path record = {});

  // Mutes the sink. The state to give back is the one read before the first mute since the last
  // give-back: muting again while held keeps it.
  bool Mute(const std::string& sinkName);
  GiveBackResult GiveBack();
  // The sink held muted by us, if any.
  std::optional<std::string> Held() const;

  // What a run that ended without giving back left in the record: the sink gets back its mute as
  // the record says it was, and the record goes (it stays while the server does not answer). The
  // sink, and what was done.
  struct Leftover {
    std::string sink;
    GiveBackResult result = GiveBackResult::nothingHeld;
  };
  static Leftover GiveBackLeftover(AudioDevices& devices, const std::filesystem::path& record);

 private:
  struct Hold {
    std::string sink;
    bool before = false;
  };
  static GiveBackResult GiveBack(AudioDevices& devices, const Hold& hold);
  void WriteRecord(const Hold& hold) const;
  void RemoveRecord() const;

  const std::shared_ptr<AudioDevices> m_devices;
  const std::filesystem::path m_record;
  mutable std::mutex m_mutex;
  std::optional<Hold> m_hold;
};

}  // namespace ulmo
