#pragma once

#include "foundation/process/ProcessUtils.h"
#include "platform/windowsystem/WindowSystem.h"

namespace ulmo {

// Show and hide every window whose identifier contains "EventBlockWindow" on this window system.
// Main thread only; the application installs them as the process-wide calls of ProcessUtils.

namespace event_block_detail {
inline bool IsEventBlockWindow(WindowSystem& windows, WindowId window) {
  auto identifier = windows.Identifier(window);
  return identifier && identifier->find(kEventBlockWindowIdentifier) != std::string::npos;
}
}  // namespace event_block_detail

inline void ShowEventBlockWindow(WindowSystem& windows) {
  for (WindowId window : windows.Windows()) {
    if (!event_block_detail::IsEventBlockWindow(windows, window)) continue;
    PixelSize display = windows.MainDisplayPixels();
    windows.MoveTopLeft(window, display.width / 2 - 100, display.height / 2 + 100);
    windows.SetCollectionBehavior(window, WindowSystem::kJoinsAllSpaces | WindowSystem::kStationary |
                                              WindowSystem::kFullScreenAuxiliary);
    windows.OrderFrontRegardless(window);
    windows.SetBackgroundColor(window, WindowColor{0.6, 0.6, 0.6, 0.0});
    windows.HideStandardButtons(window);
    windows.SetLevel(window, WindowSystem::kScreenSaverLevel);
  }
}

inline void HideEventBlockWindow(WindowSystem& windows) {
  for (WindowId window : windows.Windows()) {
    if (!event_block_detail::IsEventBlockWindow(windows, window)) continue;
    windows.OrderOut(window);
    windows.SetBackgroundColor(window, WindowColor{1.0, 0.0, 0.0, 0.0});
  }
}

}  // namespace ulmo
