/*
 * Builds the input module on the X11 backends: it opens the pointer and key platform and the RandR
 * display bounds, then hands both to the default environment.
 */
#include "audio_input/InputModule.h"
#include "foundation/log/Log.h"
#include "platform/input/linux/RandrDisplayBounds.h"
#include "platform/input/linux/X11InputPlatform.h"

namespace ulmo {

std::shared_ptr<InputProtocol> MakeDesktopInputModule(DeskHost& host) {
  auto platform = X11InputPlatform::Open();
  auto displays = RandrDisplayBounds::Open();
  // If either backend is missing, no module is built and the caller gets null.
  if (!platform || !displays) {
    WriteUlmoDeskLog(LogLevel::error, "No X display with XTest for input: the headset's input is not injected",
                     "InputModule");
    return nullptr;
  }
  return MakeInputModule(host, InputEnvironment::Default(std::move(platform), std::move(displays)));
}

}  // namespace ulmo
