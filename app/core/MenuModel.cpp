/*
 * Turns a snapshot of menu state into the tray menu's rows, top to bottom, with no other state, so
 * equal inputs give equal rows. The device line is a disabled label, then mirroring, status, an
 * optional driver installer, a Help submenu of three web links and License, and Quit, each group
 * followed by a separator. Route rows dismiss the menu first; web links and the driver row do not.
 */
#include "app/core/MenuModel.h"

namespace ulmo {

namespace {

// Separators are disabled so they cannot be chosen.
MenuRow Separator() {
  MenuRow row;
  row.kind = MenuRow::Kind::separator;
  row.enabled = false;
  return row;
}

MenuRow Item(std::string text, bool enabled, MenuRow::Action action, std::string target, bool dismissFirst) {
  MenuRow row;
  row.text = std::move(text);
  row.enabled = enabled;
  row.action = action;
  row.target = std::move(target);
  row.dismissFirst = dismissFirst;
  return row;
}

// A page whose address is not configured cannot be opened: its row stays, greyed out.
MenuRow WebLink(std::string text, std::string address) {
  const bool configured = !address.empty();
  MenuRow row = Item(std::move(text), configured, MenuRow::Action::webPage, std::move(address), false);
  row.underlined = true;
  return row;
}

}  // namespace

std::vector<MenuRow> BuildMenuRows(const MenuState& state) {
  // Only the exact text "Wi-Fi" enables mirroring; "USB" or "No connection" disables it and
  // changes its label.
  const bool wifi = state.connectMethod == "Wi-Fi";
  std::vector<MenuRow> rows;
  rows.push_back(Item(state.connectedDeviceName, false, MenuRow::Action::none, "", false));
  rows.push_back(Separator());
  rows.push_back(Item(wifi ? "Screen mirroring" : "Screen mirroring (Wi-Fi only)", wifi, MenuRow::Action::route,
                      "myApp://myMirror", true));
  rows.push_back(Separator());
  rows.push_back(Item(state.hasUpdate ? "Status (Update available)" : "Status", true, MenuRow::Action::route,
                      "myApp://myAbout", true));
  rows.push_back(Separator());
  // With the driver installed there are 9 top rows; without it the row and its separator make 11.
  if (!state.isAudioDriverInstalled) {
    rows.push_back(Item("Install audio driver", true, MenuRow::Action::driverInstaller, "", false));
    rows.push_back(Separator());
  }
  // Help does nothing itself; its children are the rows that act.
  MenuRow help = Item("Help", true, MenuRow::Action::none, "", false);
  help.kind = MenuRow::Kind::submenu;
  help.children = {WebLink("Support", state.supportAddress), Separator(),
                   WebLink("EULA", state.eulaAddress),       Separator(),
                   WebLink("Privacy Policy", state.privacyPolicyAddress), Separator(),
                   Item("License", true, MenuRow::Action::route, "myApp://myLicense", true)};
  rows.push_back(std::move(help));
  rows.push_back(Separator());
  rows.push_back(Item("Quit ULMO Hub", true, MenuRow::Action::route, "myApp://myQuit", true));
  return rows;
}

}  // namespace ulmo
