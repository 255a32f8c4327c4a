#pragma once

#include "platform/permissions/Permissions.h"

namespace ulmo {

// X11 and PulseAudio gate none of these facilities: every check is granted. A missing display or
// audio server is reported by the module that needs it, not here.
class LinuxPermissionChecker final : public PermissionChecker {
 public:
  bool PreflightScreenCaptureAccess() override { return true; }
  bool PreflightPostEventAccess() override { return true; }
  bool PreflightListenEventAccess() override { return true; }
  bool IsProcessTrusted() override { return true; }
  bool IsMicrophoneAuthorized() override { return true; }
};

}  // namespace ulmo
