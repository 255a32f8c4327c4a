/*
 * Locates the program's windows by their shared title and drives them with the pointer and keys.
 * MenuWindow picks the smallest such window and Untitled picks any other one.
 * PassThePermissionWindow waits for both, clicks the other window's Done and waits for it to go.
 * ChooseFromMenu then opens the menu below the menu window and types the row keys.
 */
#include "tests/e2e/MenuSteps.h"

#include <thread>

#include "tests/e2e/E2ESupport.h"

namespace ulmo::test {

using namespace std::chrono_literals;

std::optional<XRect> MenuWindow(XDesktop& desktop) {
  std::optional<XRect> smallest;
  for (const XRect& window : desktop.FindWindows(kMenuWindowTitle)) {
    if (!smallest || window.width * window.height < smallest->width * smallest->height) smallest = window;
  }
  // A smallest window over 300 x 200 is not the menu window yet, so nothing is returned.
  if (smallest && (smallest->width > 300 || smallest->height > 200)) return std::nullopt;
  return smallest;
}

std::optional<XRect> Untitled(XDesktop& desktop, const XRect& menuWindow) {
  for (const XRect& window : desktop.FindWindows(kMenuWindowTitle)) {
    // Returns the first differing window in the order FindWindows gives.
    if (!(window == menuWindow)) return window;
  }
  return std::nullopt;
}

std::optional<XRect> PassThePermissionWindow(XDesktop& desktop) {
  std::optional<XRect> menuWindow, permission;
  auto bothShown = [&] {
    menuWindow = MenuWindow(desktop);
    return menuWindow && (permission = Untitled(desktop, *menuWindow)).has_value();
  };
  if (!WaitUntil(bothShown, 30s)) return std::nullopt;
  std::this_thread::sleep_for(500ms);
  // Reads both windows again after the pause so the click uses their settled positions.
  if (!bothShown()) return std::nullopt;
  // Done sits in its lower right corner.
  desktop.Click(permission->x + permission->width - 64, permission->y + permission->height - 86);
  if (!WaitUntil([&] { return !Untitled(desktop, *menuWindow); }, 10s)) return std::nullopt;
  return menuWindow;
}

bool ChooseFromMenu(XDesktop& desktop, const XRect& menuWindow, const std::vector<std::uint32_t>& keys,
                    const std::function<void()>& dropped) {
  // Its button fills the lower part of the window, below the icon; the menu drops down below it.
  const int buttonX = menuWindow.x + menuWindow.width / 2;
  const int buttonY = menuWindow.y + menuWindow.height - 20;
  // Compares the 200 x 120 strip below the window with its state before clicking. A missing
  // picture counts as no change, so all five attempts then fail.
  const XRect below{menuWindow.x, menuWindow.y + menuWindow.height, 200, 120};
  const auto before = desktop.Picture(below);
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    desktop.Click(buttonX, buttonY);
    shown = WaitUntil([&] { auto now = desktop.Picture(below); return now && before && now->rgb != before->rgb; }, 3s);
  }
  if (!shown) return false;
  std::this_thread::sleep_for(300ms);
  if (dropped) dropped();
  for (std::uint32_t key : keys) {
    desktop.Key(key);
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

}  // namespace ulmo::test
