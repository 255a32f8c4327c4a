#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/capture/CaptureSource.h"

namespace ulmo {

class DisplayList;

// Screen capture on an X server: each stream grabs its display's region with MIT-SHM into a pool
// of three surfaces, at most once per frame interval and only when DAMAGE saw a change inside the
// region (or a frame was forced); the sound is a PulseAudio record stream.
class X11CaptureSystem final : public CaptureSystem {
 public:
  // What the streams share with the system that made them.
  struct Shared {
    std::atomic<std::uint64_t> forceGeneration{0};
    std::atomic<int> runningGrabs{0};
    std::mutex mutex;
    std::string audioSourceName;  // guarded by mutex
  };

  explicit X11CaptureSystem(DisplayList& displays, std::string displayName = {});

  std::optional<std::vector<CaptureDisplay>> ShareableDisplays(std::string* error) override;
  std::unique_ptr<CaptureStream> MakeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            CaptureStreamDelegate* delegate) override;
  void ForceFrame() override;
  void SetAudioSourceName(const std::string& sourceName) override;
  // Grab threads of this system's streams that are running now (watching for changes).
  int RunningGrabs() const { return m_shared->runningGrabs.load(); }

 private:
  DisplayList& m_displays;
  std::string m_displayName;
  std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

}  // namespace ulmo
