#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/settings/SettingsStore.h"
#include "platform/credentials/CredentialStore.h"
#include "windows/kit/InterfaceLister.h"

namespace ulmo {

// What the status, permission, licence, quit and pairing windows reach outside themselves. The
// application fills it from the process-wide services; tests hand in fakes.
struct WindowServices {
  // The shared settings suite (none plays a suite that cannot be opened).
  std::shared_ptr<SettingsStore> settings;
  // Holds the pairing key.
  std::shared_ptr<CredentialStore> credentials;

  // The audio side of the permission window: whether the loop-back device can be made on this
  // audio server, whether "ULMO Hub Mic" is present, and the call that loads whatever half of it is
  // missing (the "Install" button, and the checker while the device is missing).
  std::function<bool()> isDriverInstalled;
  std::function<bool()> isMicPresent;
  std::function<bool()> ensureLoopbackDevice;
  // The checker's wait; its own interruptible wait when empty.
  std::function<void(std::chrono::milliseconds)> checkerSleep;

  // A privacy prompt or the system settings page of a permission ("Screen recording",
  // "Accessibility", "Microphone" and the pages' addresses). X11 and PulseAudio gate none of these,
  // so on Linux it does nothing; tests record it.
  std::function<void(const std::string& what)> requestPermission;
  // While the token it gives lives, a window shows the permissions' state, so changes made outside
  // the program are looked for every second; nothing looks for them while no window shows them
  // and no headset is connected. None when empty.
  std::function<std::shared_ptr<void>()> watchPermissions;
  // Whether an update of the application is known.
  std::function<bool()> hasUpdate;
  std::string permissionHelpAddress;

  // The status model's facilities; the system's and the resource folder's when empty.
  std::function<std::optional<std::vector<InterfaceEntry>>()> listInterfaces;
  std::optional<std::filesystem::path> versionFile;
  // Where "license/LICENSE.txt" and "license/ThirdPartyLicenses.txt" lie.
  std::optional<std::filesystem::path> resourceFolder;
};

}  // namespace ulmo
