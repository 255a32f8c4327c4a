/*
 * Runs ClaimX11Display, a program start, on a live test X server under several set-ups of leftover
 * monitors, screen size and a held instance lock. It then checks which monitors remain, the size
 * the screen ends at and the one info line logged. Only monitors named with kPrefix are removed,
 * and only when no other instance holds the display's lock in the same runtime folder. A second
 * test checks DisplayInstanceLock alone: one holder per display until release, with a file name
 * that stays inside the folder.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/log/LogRouter.h"
#include "platform/display/linux/X11LeftoverMonitors.h"
#include "tests/foundation/TempFolder.h"
#include "tests/platform/capture/XDraw.h"
#include "tests/platform/display/XScreen.h"

namespace ulmo::testing {
namespace {

constexpr XScreen::Size kDesktop{3840, 1080};  // exactly the two monitors of the test display
constexpr const char* kPrefix = "ZYL_Virtual_Display_";

// What a program's start finds on the display, and what it must leave there.
struct Case {
  const char* what;
  // Created through xrandr before the claim, as another client would.
  std::vector<std::pair<std::string, DisplayRect>> monitorsBefore;  // beside the user's two
  XScreen::Size screenBefore;
  // When true, a lock for this display is taken first in the same runtime folder, as if another
  // instance ran.
  bool otherInstanceRuns;
  std::vector<std::string> monitorsAfter;  // beside the user's two
  XScreen::Size screenAfter;
  const char* logged;  // the info line's text; nullptr: none
};

TEST(X11LeftoverMonitors, AStartRemovesWhatAKilledRunLeftAndNothingElse) {
  if (!HaveTestDisplay()) GTEST_SKIP() << "no test X server with monitors";
  XScreen screen;
  ASSERT_EQ(screen.Current(), kDesktop) << "the test display does not start as a desktop";
  const DisplayRect right{3840, 0, 3840, 1080};
  // In the last case other-program ends at 7680 + 1280 = 8960, so the screen shrinks from 10880
  // only to 8960.
  const std::vector<Case> cases{
      {"a leftover of ours and the screen grown for it", {{"ZYL_Virtual_Display_2", right}}, {7680, 1080}, false,
       {}, kDesktop,
       "Removed virtual displays an earlier run left behind: ZYL_Virtual_Display_2; the X screen is back to "
       "3840x1080 from 7680x1080"},
      {"a leftover of ours while another instance runs", {{"ZYL_Virtual_Display_2", right}}, {7680, 1080}, true,
       {"ZYL_Virtual_Display_2"}, {7680, 1080}, nullptr},
      {"another program's monitor", {{"other-program", right}}, {7680, 1080}, false, {"other-program"},
       {7680, 1080}, nullptr},
      {"nothing left", {}, kDesktop, false, {}, kDesktop, nullptr},
      // The screen shrinks only to what the monitors left need, not to the user's two alone.
      {"two leftovers of ours around another program's monitor",
       {{"ZYL_Virtual_Display_0", right},
        {"other-program", {7680, 0, 1280, 720}},
        {"ZYL_Virtual_Display_1-1", {8960, 0, 1920, 1080}}},
       {10880, 1080}, false, {"other-program"}, {8960, 1080},
       "Removed virtual displays an earlier run left behind: ZYL_Virtual_Display_0 ZYL_Virtual_Display_1-1; the X "
       "screen is back to 8960x1080 from 10880x1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(log, 0xFFFFFFFF);
    // The screen is sized before the monitors are set, so monitors right of 3840 fit.
    ASSERT_TRUE(screen.Resize(c.screenBefore));
    for (const auto& [name, rect] : c.monitorsBefore) ASSERT_TRUE(XScreen::SetMonitor(name, rect)) << name;

    // A fresh folder per case keeps one case's lock file from reaching the next.
    test::TempFolder runtime;
    std::unique_ptr<DisplayInstanceLock> other;
    if (c.otherInstanceRuns) {
      other = DisplayInstanceLock::Acquire(std::getenv("DISPLAY"), runtime.Path());
      ASSERT_TRUE(other);
    }
    // With the lock held elsewhere the claim is null and every leftover stays.
    auto claim = ClaimX11Display({}, runtime.Path(), kPrefix);
    EXPECT_EQ(claim != nullptr, !c.otherInstanceRuns);

    auto monitors = screen.Monitors();
    EXPECT_EQ(monitors.count("ulmo-main") + monitors.count("ulmo-second"), 2u);
    EXPECT_EQ(monitors.size(), 2 + c.monitorsAfter.size());
    for (const auto& name : c.monitorsAfter) EXPECT_EQ(monitors.count(name), 1u) << name;
    EXPECT_EQ(screen.Current(), c.screenAfter);
    LogRouter::Shared().Flush();
    EXPECT_EQ(log->Count("earlier run left behind"), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(log->Count(c.logged), 1u);
    }

    LogRouter::Shared().RemoveAllLoggers();
    // Deleting monitors the claim already removed fails quietly, since xrandr's output is
    // discarded.
    for (const auto& [name, rect] : c.monitorsBefore) XScreen::DeleteMonitor(name);
    screen.Resize(kDesktop);
  }
}

TEST(DisplayInstanceLock, OneHolderPerDisplayUntilItLetsGo) {
  test::TempFolder runtime;
  auto first = DisplayInstanceLock::Acquire(":7", runtime.Path());
  ASSERT_TRUE(first);
  // ":7.0" is screen 0 of display 7, so it conflicts with the held ":7".
  EXPECT_FALSE(DisplayInstanceLock::Acquire(":7.0", runtime.Path()));  // the same display, another screen
  EXPECT_TRUE(DisplayInstanceLock::Acquire(":8", runtime.Path()));
  first.reset();
  EXPECT_TRUE(DisplayInstanceLock::Acquire(":7", runtime.Path()));
  // A display name from outside never reaches beyond the folder.
  EXPECT_EQ(DisplayInstanceLock::FileName("../../etc/x:1"), "ulmo-hub-display-______etc_x_1.lock");
}

}  // namespace
}  // namespace ulmo::testing
