#pragma once

#include <string>
#include <vector>

namespace ulmo {

// One row of the tray menu, as the Qt menu shows it.
struct MenuRow {
  enum class Kind { item, separator, submenu };
  enum class Action { none, route, webPage, driverInstaller };
  Kind kind = Kind::item;
  std::string text;
  bool enabled = true;
  bool underlined = false;
  Action action = Action::none;
  // The route URL or the web address the action opens.
  std::string target;
  // Dismiss the menu before the action runs.
  bool dismissFirst = false;
  std::vector<MenuRow> children;

  bool operator==(const MenuRow&) const = default;
};

struct MenuState {
  std::string connectedDeviceName;
  std::string connectMethod;
  bool hasUpdate = false;
  bool isAudioDriverInstalled = false;
  std::string supportAddress;
  std::string eulaAddress;
  std::string privacyPolicyAddress;
};

// The menu's rows, top to bottom; rows that are not present are left out.
std::vector<MenuRow> BuildMenuRows(const MenuState& state);

}  // namespace ulmo
