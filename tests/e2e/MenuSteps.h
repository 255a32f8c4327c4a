#pragma once

// The user's way to the program's windows on its display without a window manager: the small menu
// window, the permission window a first run shows, and the rows of the menu that drops down from the
// menu window's button, chosen with the keyboard.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tests/e2e/XDesktop.h"

namespace ulmo::test {

inline constexpr const char* kMenuWindowTitle = "ULMO Hub";
inline constexpr std::uint32_t kUp = 0xff52, kRight = 0xff53, kDown = 0xff54, kReturn = 0xff0d;

// The program's windows without a title of their own carry its name too; the menu window is the
// smallest of them and the only one of that size.
std::optional<XRect> MenuWindow(XDesktop& desktop);
// The other window carrying the program's name.
std::optional<XRect> Untitled(XDesktop& desktop, const XRect& menuWindow);
// On a first run the permission window comes up by itself and holds the program's other windows
// until its Done is pressed: presses it. The menu window, or none when either never showed.
std::optional<XRect> PassThePermissionWindow(XDesktop& desktop);
// Clicks the menu window's button until the menu drops down (a click the program was not yet ready
// for is clicked again), runs `dropped` then, and types the keys that lead to a row. False when the
// menu never dropped down.
bool ChooseFromMenu(XDesktop& desktop, const XRect& menuWindow, const std::vector<std::uint32_t>& keys,
                    const std::function<void()>& dropped = {});

}  // namespace ulmo::test
