#pragma once

namespace ulmo {

// The privacy checks the streaming service waits for before it captures the screen, posts input
// events and plays the headset's microphone. Each answer is taken fresh on every call, since the
// user may grant or revoke a permission at any time while the program runs.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;

  // May the process capture the screen's contents?
  virtual bool PreflightScreenCaptureAccess() = 0;
  // May the process post synthetic input events?
  virtual bool PreflightPostEventAccess() = 0;
  // May the process listen to the input events of other programs?
  virtual bool PreflightListenEventAccess() = 0;
  // Is the process trusted to drive other programs (asked without prompting the user)?
  virtual bool IsProcessTrusted() = 0;
  // Is the process authorised to record from audio input devices?
  virtual bool IsMicrophoneAuthorized() = 0;
};

}  // namespace ulmo
