/*
 * Hands out X11 capture streams that all share one Shared block with the system. ForceFrame and
 * the audio source name reach every stream through that block.
 */
#include "platform/capture/linux/X11CaptureSystem.h"

#include "platform/capture/linux/X11CaptureStream.h"
#include "platform/display/DisplayList.h"

namespace ulmo {

X11CaptureSystem::X11CaptureSystem(DisplayList& displays, std::string displayName)
    : m_displays(displays), m_displayName(std::move(displayName)) {}

std::optional<std::vector<CaptureDisplay>> X11CaptureSystem::ShareableDisplays(std::string* error) {
  std::vector<CaptureDisplay> out;
  // Each active display becomes a capture display with its id and bounds; no displays is an error.
  for (const auto& d : m_displays.ActiveDisplays()) out.push_back(CaptureDisplay{d.id, d.bounds});
  if (out.empty()) {
    if (error) *error = "No display can be captured";
    return std::nullopt;
  }
  return out;
}

std::unique_ptr<CaptureStream> X11CaptureSystem::MakeStream(const ContentFilter& filter,
                                                            const StreamConfiguration& configuration,
                                                            CaptureStreamDelegate* delegate) {
  // Every stream gets the same m_shared, so one ForceFrame or source change reaches all of them.
  return std::make_unique<X11CaptureStream>(m_displayName, filter, configuration, delegate, m_shared);
}

// Streams compare this generation with the last one they served and grab once when it moved.
void X11CaptureSystem::ForceFrame() { m_shared->forceGeneration.fetch_add(1); }

void X11CaptureSystem::SetAudioSourceName(const std::string& sourceName) {
  std::lock_guard lock(m_shared->mutex);
  m_shared->audioSourceName = sourceName;
}

}  // namespace ulmo
