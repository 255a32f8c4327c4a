/*
 * Fills an input environment with the process-wide clock and main queue, the block-window
 * routines, the cursor folder under the resource folder and this process's id around the given
 * backends.
 */
#include "audio_input/InputEnvironment.h"

#include <unistd.h>

#include "foundation/paths/Paths.h"
#include "foundation/process/ProcessUtils.h"
#include "foundation/runtime/MainQueue.h"
#include "foundation/shell/AppRoutes.h"

namespace ulmo {

InputEnvironment InputEnvironment::Default(std::shared_ptr<InputPlatform> platform,
                                           std::shared_ptr<DisplayBounds> displays) {
  InputEnvironment env;
  env.platform = std::move(platform);
  env.displays = std::move(displays);
  env.clock = &SystemClock::Instance();
  env.mainQueue = &MainQueue::Shared();
  env.openBlockWindow = [] { OpenBlockWindow(); };
  env.showBlockWindow = [] { ShowEventBlockWindow(); };
  env.hideBlockWindow = [] { HideEventBlockWindow(); };
  env.cursorImageFolder = ResourceFolder() / "CursorImages";
  // headsetConnected stays empty here; the input module's constructor fills it from the host.
  env.ownPid = getpid();
  return env;
}

}  // namespace ulmo
