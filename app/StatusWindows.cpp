#include "app/StatusWindows.h"

#include "app/ULMOHubMacApp.h"
#include "app/core/AppConfig.h"
#include "windows/core/UpdateInfo.h"
#include "foundation/log/Log.h"
#include "foundation/paths/Paths.h"
#include "foundation/process/ProcessUtils.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "windows/AboutView.h"
#include "windows/LicenseView.h"
#include "windows/PermissionView.h"
#include "windows/QRCodeView.h"
#include "windows/QuitAppView.h"

namespace ulmo {

WindowServices DefaultWindowServices(std::shared_ptr<SettingsStore> settings) {
  WindowServices services;
  services.settings = settings;
  // The credential store is reached when the pairing window first reads the key.
  // "Installed": the audio server answers, so the loop-back device can be made on it.
  services.isDriverInstalled = [] {
    static std::shared_ptr<AudioDevices> devices = MakeSystemAudioDevices();
    return devices->DeviceNames().has_value();
  };
  services.isMicPresent = [] { return IsUlmoHubMicPresent(); };
  services.restartAudioServer = [settings] { RunZshCommand(settings.get()); };
  // "Install" makes the device exactly as the service's start does.
  services.ensureLoopbackDevice = [] {
    static std::shared_ptr<AudioDevices> devices = MakeSystemAudioDevices();
    return EnsureLoopbackDevice(*devices);
  };
  services.requestPermission = [](const std::string&) {};
  services.hasUpdate = [] { return g_hasUpdate.load(); };
  auto addresses = ReadAppAddresses(settings.get());
  services.permissionHelpAddress =
      settings ? settings->String("PermissionHelpAddress").value_or(addresses.support) : addresses.support;
  services.resourceFolder = ResourceFolder();
  return services;
}

void RegisterStatusWindows(ULMOHubMacApp& app, WindowServices services) {
  app.SetContentFactory("myAbout", [services](ULMOHubMacApp&) -> QWidget* { return new AboutView(services); });
  app.SetContentFactory("myPermission",
                        [services](ULMOHubMacApp&) -> QWidget* { return new PermissionView(services); });
  app.SetContentFactory("myLicense", [services](ULMOHubMacApp&) -> QWidget* {
    return new LicenseView(services.resourceFolder.value_or(ResourceFolder()));
  });
  app.SetContentFactory("myQuit", [](ULMOHubMacApp&) -> QWidget* { return new QuitAppView(); });
  app.SetContentFactory("myQRCode", [services](ULMOHubMacApp&) -> QWidget* { return new QRCodeView(services); });
}

}  // namespace ulmo
