#pragma once

#include <string>

namespace ulmo {

// What the permission window shows for one combination of its inputs.
struct PermissionPageInputs {
  bool hasRecordingPermission = false;
  bool hasAccessibilityPermission = false;
  bool hasKeyboardPermission = false;
  bool hasMicPermission = false;
  bool isAudioDriverInstalled = false;  // at the checker's last pass
  bool isAudioDriverLoaded = false;
  bool driverFolderExists = false;      // tested afresh when the content is drawn
};

struct PermissionPageState {
  bool recordingGranted = false;        // "granted" shown, else "Allow"
  bool accessibilityGranted = false;
  bool driverGranted = false;           // "granted" shown, else "Install"
  bool micGranted = false;              // "granted" shown, else "Allow"
  bool micAllowEnabled = false;
  double micAllowOpacity = 0.15;        // of the label
  std::string firstDot;                 // "DotEnable" / "DotDisable"
  std::string secondDot;
  std::string bottomLabel;              // "Done" / "Not Now"
};

PermissionPageState ComputePermissionPage(const PermissionPageInputs& in);

}  // namespace ulmo
