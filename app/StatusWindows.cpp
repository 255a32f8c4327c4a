#include "app/StatusWindows.h"

#include "app/AudioDriver.h"
#include "app/ULMOHubMacApp.h"
#include "app/core/AppConfig.h"
#include "windows/core/UpdateInfo.h"
#include "foundation/log/Log.h"
#include "foundation/paths/Paths.h"
#include "streaming/PermissionWatch.h"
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
  // "Installed" (the permission window's first step can be taken): the sound server answers, so
  // the loop-back device can be made on it. "Loaded": the device is there, by the rule the menu uses.
  services.isDriverInstalled = [] { return AudioDriverDevices()->DeviceNames().has_value(); };
  services.isMicPresent = [] { return IsAudioDriverInstalled(*AudioDriverDevices()); };
  // "Install", and the checker while the device is missing, load it as the service's start does.
  services.ensureLoopbackDevice = [] { return InstallAudioDriver(*AudioDriverDevices()); };
  services.requestPermission = [](const std::string&) {};
  services.watchPermissions = [] { return PermissionWatch::Shared().Watch(); };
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
