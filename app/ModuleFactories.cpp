#include "app/ModuleFactories.h"

#include <atomic>
#include <memory>

#include "audio_input/InputModule.h"
#include "audio_input/MicrophoneModule.h"
#include "foundation/io/FileLock.h"
#include "foundation/log/Log.h"
#include "foundation/paths/Paths.h"
#include "platform/audio/HeadsetAudioRoute.h"
#include "platform/audio/OutputMute.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "platform/capture/linux/X11CaptureSystem.h"
#include "platform/display/linux/X11Displays.h"
#include "platform/display/linux/X11LeftoverMonitors.h"
#include "platform/input/DisplayBounds.h"
#include "platform/input/linux/X11InputPlatform.h"
#include "streaming/capture/CKXModCaptureImpl.h"
#include "streaming/encoder/EncoderModule.h"

namespace ulmo {

namespace {

// The X display's monitors and virtual regions, one list for the whole process: virtual displays
// exist only in the registry of the list that made them, so capture and input must share it.
struct Desktop {
  std::unique_ptr<X11Displays> displays;
  std::unique_ptr<X11CaptureSystem> capture;
};

std::atomic<Desktop*> g_desktop{nullptr};

Desktop& TheDesktop() {
  // Never destroyed: capture threads may still touch it while the process exits.
  static Desktop* desktop = [] {
    auto* d = new Desktop;
    d->displays = std::make_unique<X11Displays>();
    if (d->displays->IsConnected()) d->capture = std::make_unique<X11CaptureSystem>(*d->displays);
    g_desktop.store(d);
    return d;
  }();
  return *desktop;
}

// The input module's view of the shared display list, so the headset's pointer reaches virtual
// displays by the same ids that capture gives them.
class DisplayListBounds final : public DisplayBounds {
 public:
  explicit DisplayListBounds(DisplayList& displays) : m_displays(displays) {}
  std::optional<DisplayArea> Bounds(std::uint32_t displayId) override {
    auto info = m_displays.FindDisplay(displayId);
    if (!info) return std::nullopt;
    return DisplayArea{info->bounds.x, info->bounds.y, info->bounds.width, info->bounds.height};
  }
  std::optional<std::uint32_t> MainDisplayId() override {
    if (m_displays.ActiveDisplays().empty()) return std::nullopt;
    return m_displays.MainDisplayID();
  }

 private:
  DisplayList& m_displays;
};

// The sound server is the user's, whatever the display: one running instance a user holds its lock,
// takes back what a killed run left there (the private sink as the default output, the speakers
// muted) once, before any headset takes the sound, and notes its own mute of the speakers for the
// next start. The record's path, or none for an instance that does not hold the lock.
std::filesystem::path ClaimSound() {
  static const std::filesystem::path record = [] {
    static std::unique_ptr<FileLock> lock = FileLock::Acquire(RuntimeFolder() / "ulmo-hub-sound.lock");
    if (!lock) return std::filesystem::path();
    const auto path = RuntimeFolder() / "ulmo-hub-sound-mute";
    auto devices = MakeSystemAudioDevices();
    const bool routed = HeadsetAudioRoute(devices).TakeBackLeftover();
    const auto mute = OutputMute::GiveBackLeftover(*devices, path);
    std::string cleaned;
    if (routed) cleaned = "the computer's sound routed to the headset";
    if (mute.result == OutputMute::GiveBackResult::givenBack) {
      cleaned += std::string(cleaned.empty() ? "" : ", ") + "the output " + mute.sink + " muted";
    }
    if (!cleaned.empty()) {
      WriteUlmoDeskLog(LogLevel::info, "Took back what an earlier run left on the sound server: " + cleaned, "");
    }
    return path;
  }();
  return record;
}

}  // namespace

DeskModuleFactories MakeModuleFactories() {
  DeskModuleFactories factories;
  factories.encoder = [](DeskHost& host) { return MakeEncoderModule(host); };
  factories.capture = [](DeskHost& host) -> std::shared_ptr<CaptureProtocol> {
    auto& desktop = TheDesktop();
    if (!desktop.capture) {
      WriteUlmoDeskLog(LogLevel::error, "No X display: the computer's displays are not captured", "CaptureModule");
      return nullptr;
    }
    return MakeCaptureModule(host, CaptureModuleDeps{.displays = *desktop.displays,
                                                     .capture = *desktop.capture,
                                                     .audioDevices = MakeSystemAudioDevices(),
                                                     .outputMuteRecord = ClaimSound()});
  };
  factories.input = [](DeskHost& host) -> std::shared_ptr<InputProtocol> {
    auto& desktop = TheDesktop();
    auto platform = X11InputPlatform::Open();
    if (!platform || !desktop.displays->IsConnected()) {
      WriteUlmoDeskLog(LogLevel::error, "No X display with XTest for input: the headset's input is not injected",
                       "InputModule");
      return nullptr;
    }
    return MakeInputModule(host, InputEnvironment::Default(std::move(platform),
                                                           std::make_shared<DisplayListBounds>(*desktop.displays)));
  };
  // "ULMO Hub Mic" is loaded (when missing) as the service starts, before the module looks for it.
  factories.microphone = [] {
    ClaimSound();
    auto devices = MakeSystemAudioDevices();
    EnsureLoopbackDevice(*devices);
    return MakeMicrophoneModule({devices});
  };
  return factories;
}

void ClaimDisplay() {
  // Held until the process ends, however it ends.
  static std::unique_ptr<DisplayInstanceLock> lock =
      ClaimX11Display({}, DisplayInstanceLock::DefaultFolder(), kVirtualDisplayNamePrefix);
}

void ReleaseVirtualDisplays() {
  if (Desktop* desktop = g_desktop.load()) desktop->displays->ReleaseAllVirtualDisplays();
}

}  // namespace ulmo
