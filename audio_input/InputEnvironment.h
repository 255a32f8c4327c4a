#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Executor.h"
#include "platform/input/DisplayBounds.h"
#include "platform/input/InputPlatform.h"

namespace ulmo {

// What the input module and its helper run on. The application fills it from the X11 backends;
// tests from fakes, a manual clock and a pumped main queue.
struct InputEnvironment {
  std::shared_ptr<InputPlatform> platform;
  std::shared_ptr<DisplayBounds> displays;
  // Intervals (double click, the click block, movement pacing, the 0.3 s task) run on its steady time.
  Clock* clock = nullptr;
  // Where the lock and unlock run; the main queue in the application.
  Executor* mainQueue = nullptr;
  // The event-block window: opened once at start, shown while the cursor is locked (show and
  // hide run on the main queue).
  std::function<void()> openBlockWindow;
  std::function<void()> showBlockWindow;
  std::function<void()> hideBlockWindow;
  // The application's own cursor pictures ("CursorImages" of the resource folder).
  std::filesystem::path cursorImageFolder;
  // Whether a headset is connected; empty: always. Without one the 0.3 s task does nothing, so an
  // idle hub makes no X requests and no main-queue work every 0.3 s.
  std::function<bool()> headsetConnected;
  // This process: a front window it owns is not remembered at lock time.
  std::int64_t ownPid = 0;

  // The application's defaults around the given platform: the system clock, the main queue, the
  // installed window system and routes, the resource folder and this process's id.
  static InputEnvironment Default(std::shared_ptr<InputPlatform> platform, std::shared_ptr<DisplayBounds> displays);
};

}  // namespace ulmo
