// The tray menu's rows over connection, update and driver presence.
#include <gtest/gtest.h>

#include "app/core/MenuModel.h"

namespace ulmo::test {
namespace {

using Kind = MenuRow::Kind;
using Action = MenuRow::Action;

// One row as "text|enabled|action target|dismiss", separators as "---".
std::string Describe(const MenuRow& row) {
  // Describe renders a row as text|on/off|action, then the flags dismiss, underlined and submenu
  // in that fixed order; for example, the Help row becomes "Help|on|none|submenu".
  if (row.kind == Kind::separator) return "---";
  // Route and web actions carry their target, the driver installer becomes "driver", and any other
  // action becomes "none".
  std::string action = row.action == Action::route      ? "route " + row.target
                       : row.action == Action::webPage  ? "web " + row.target
                       : row.action == Action::driverInstaller ? "driver"
                                                          : "none";
  return row.text + "|" + (row.enabled ? "on" : "off") + "|" + action + (row.dismissFirst ? "|dismiss" : "") +
         (row.underlined ? "|underlined" : "") + (row.kind == Kind::submenu ? "|submenu" : "");
}

// Describes a whole row list, so one EXPECT_EQ shows every row that differs.
std::vector<std::string> Describe(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(Describe(row));
  return out;
}

// Only the exact method "Wi-Fi" enables the mirroring row; "wi-fi" gets the disabled "(Wi-Fi
// only)" text, so the match is case-sensitive. An available update adds "(Update available)" to
// Status, and the driver row with its separator appears only when no driver is present.
TEST(MenuModelTest, RowsFollowConnectionUpdateAndDriver) {
  struct Case {
    const char* method;
    bool update;
    bool driver;
    const char* mirroring;
    const char* status;
  };
  for (const Case& c : {
           Case{"Wi-Fi", false, false, "Screen mirroring|on|route myApp://myMirror|dismiss", "Status|on|route myApp://myAbout|dismiss"},
           Case{"USB", false, true, "Screen mirroring (Wi-Fi only)|off|route myApp://myMirror|dismiss", "Status|on|route myApp://myAbout|dismiss"},
           Case{"No connection", true, false, "Screen mirroring (Wi-Fi only)|off|route myApp://myMirror|dismiss", "Status (Update available)|on|route myApp://myAbout|dismiss"},
           Case{"wi-fi", true, true, "Screen mirroring (Wi-Fi only)|off|route myApp://myMirror|dismiss", "Status (Update available)|on|route myApp://myAbout|dismiss"},
       }) {
    SCOPED_TRACE(std::string(c.method) + (c.update ? " update" : "") + (c.driver ? " driver" : ""));
    // Fields are positional: connection line, method, update, driver, then the Support, EULA and
    // Privacy Policy addresses.
    MenuState state{"Connected : Headset (Wi-Fi)", c.method, c.update, c.driver, "https://s", "https://e", "https://p"};
    auto rows = BuildMenuRows(state);
    // The connection line leads the menu, disabled and with no action.
    std::vector<std::string> expected{"Connected : Headset (Wi-Fi)|off|none", "---", c.mirroring, "---", c.status, "---"};
    if (!c.driver) {
      expected.push_back("Install audio driver|on|driver");
      expected.push_back("---");
    }
    expected.push_back("Help|on|none|submenu");
    expected.push_back("---");
    expected.push_back("Quit ULMO Hub|on|route myApp://myQuit|dismiss");
    EXPECT_EQ(Describe(rows), expected);
    // Help is third from the end, because the list always ends with Help, a separator and Quit.
    const MenuRow& help = rows[rows.size() - 3];
    EXPECT_EQ(Describe(help.children),
              (std::vector<std::string>{"Support|on|web https://s|underlined", "---", "EULA|on|web https://e|underlined",
                                        "---", "Privacy Policy|on|web https://p|underlined", "---",
                                        "License|on|route myApp://myLicense|dismiss"}));
  }
}

// With no address configured (the build has none) a web row cannot open anything: it is greyed
// out, so no click reaches the browser with an empty or made-up address.
TEST(MenuModelTest, WebRowsWithoutAnAddressAreDisabled) {
  // Support and Privacy Policy have empty addresses, so their rows are off and carry an empty web
  // target, while EULA, which has an address, stays on.
  MenuState state{"Computer name: PC", "No connection", false, true, "", "https://e", ""};
  auto rows = BuildMenuRows(state);
  const MenuRow& help = rows[rows.size() - 3];
  EXPECT_EQ(Describe(help.children),
            (std::vector<std::string>{"Support|off|web |underlined", "---", "EULA|on|web https://e|underlined", "---",
                                      "Privacy Policy|off|web |underlined", "---",
                                      "License|on|route myApp://myLicense|dismiss"}));
}

}  // namespace
}  // namespace ulmo::test
