#include "app/StatusWindows.h"

#include "app/ULMOHubMacApp.h"
#include "app/core/AppConfig.h"
#include "app/core/UpdateInfo.h"
#include "foundation/log/Log.h"
#include "foundation/paths/Paths.h"
#include "foundation/process/ProcessUtils.h"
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
  // The call that makes the device at start lives with the audio layer; until this build has it,
  // "Install" says so in the log.
  services.ensureLoopbackDevice = [] {
    WriteUlmoHubLog(LogLevel::warning, "(PermissionView) Making the audio device is not available in this build.", "");
    return false;
  };
  services.requestPermission = [](const std::string&) {};
  services.installClient = [] {
    WriteUlmoHubLog(LogLevel::warning, "(AboutView) The headset-client installation is not available in this build.", "");
  };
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
