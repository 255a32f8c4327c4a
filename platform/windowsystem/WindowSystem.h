#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ulmo {

using WindowId = std::uint64_t;

struct WindowColor {
  double red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const WindowColor&) const = default;
};

struct PixelSize {
  int width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The application's windows as the window system shows them. Main thread only, like the windows
// themselves.
class WindowSystem {
 public:
  // Collection behaviour bits of a window.
  static constexpr std::uint32_t kJoinsAllSpaces = 1;
  static constexpr std::uint32_t kStationary = 16;
  static constexpr std::uint32_t kFullScreenAuxiliary = 256;
  // The screen-saver window level.
  static constexpr int kScreenSaverLevel = 1000;

  virtual ~WindowSystem() = default;

  // Every window of the application, in the application's window order.
  virtual std::vector<WindowId> Windows() = 0;
  // The window's identifier; none for a window that has none.
  virtual std::optional<std::string> Identifier(WindowId window) = 0;
  // The main display's size in pixels.
  virtual PixelSize MainDisplayPixels() = 0;

  // Places the window's top-left corner at x, y in screen coordinates whose y counts upward from
  // the bottom edge of the main display (the backend converts to its own system).
  virtual void MoveTopLeft(WindowId window, int x, int y) = 0;
  virtual void SetCollectionBehavior(WindowId window, std::uint32_t behavior) = 0;
  // Shows the window in front even while the application is not active.
  virtual void OrderFrontRegardless(WindowId window) = 0;
  // Hides the window without closing it.
  virtual void OrderOut(WindowId window) = 0;
  virtual void SetBackgroundColor(WindowId window, WindowColor color) = 0;
  // Hides the close, minimise and zoom buttons; a button the window lacks is skipped.
  virtual void HideStandardButtons(WindowId window) = 0;
  virtual void SetLevel(WindowId window, int level) = 0;
};

}  // namespace ulmo
