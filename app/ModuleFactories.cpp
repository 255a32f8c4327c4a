#include "app/ModuleFactories.h"

#include <atomic>
#include <memory>

#include "audio_input/InputModule.h"
#include "audio_input/MicrophoneModule.h"
#include "foundation/log/Log.h"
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
                                                     .audioDevices = MakeSystemAudioDevices()});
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
