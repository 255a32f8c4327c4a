#include "windows/core/PermissionPage.h"

namespace ulmo {

PermissionPageState ComputePermissionPage(const PermissionPageInputs& in) {
  PermissionPageState s;
  s.recordingGranted = in.hasRecordingPermission;
  s.accessibilityGranted = in.hasAccessibilityPermission;
  s.driverGranted = in.isAudioDriverLoaded;
  s.micGranted = in.hasMicPermission;
  s.micAllowEnabled = in.driverFolderExists;
  s.micAllowOpacity = in.driverFolderExists ? 1.0 : 0.15;
  s.firstDot = in.isAudioDriverLoaded ? "DotDisable" : "DotEnable";
  s.secondDot = in.isAudioDriverLoaded && !in.hasMicPermission ? "DotEnable" : "DotDisable";
  // Input monitoring has no row, yet decides the label; the microphone does not count.
  s.bottomLabel = in.hasKeyboardPermission && in.hasRecordingPermission && in.hasAccessibilityPermission
                      ? "Done"
                      : "Not Now";
  return s;
}

}  // namespace ulmo
