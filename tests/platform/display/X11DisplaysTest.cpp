/*
 * Checks X11Displays against a live test X server whose desktop is two 1920x1080 monitors side by
 * side. Physical monitors become displays whose ids a second connection also sees. Each virtual
 * display is placed right of the others and grows the root screen only as far as needed, up to a
 * maximum, and only growth the class itself made is given back. An XScreen connection watches
 * screen size and monitors as any other client would, and a MemoryLogger records what is logged.
 * SetUp and TearDown return the screen to kDesktop around every case.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/log/LogRouter.h"
#include "platform/display/linux/X11Displays.h"
#include "tests/platform/capture/XDraw.h"
#include "tests/platform/display/XScreen.h"

namespace ulmo::testing {
namespace {

constexpr XScreen::Size kDesktop{3840, 1080};  // exactly the two monitors of the test display

class X11DisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a test server the case is skipped, and TearDown returns early for the same reason,
    // since no logger was added.
    if (!HaveTestDisplay()) GTEST_SKIP() << "no test X server with monitors";
    ASSERT_EQ(screen.Current(), kDesktop) << "the test display does not start as a desktop";
    log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(log, 0xFFFFFFFF);
  }
  void TearDown() override {
    if (!HaveTestDisplay()) return;
    LogRouter::Shared().RemoveAllLoggers();
    // Whatever a failed case left, the next one starts from the desktop again.
    screen.Resize(kDesktop);
  }
  // Every descriptor carries vendor 0xBB4, which VendorNumber reads back below; width and height
  // are the largest mode, so the default adds 3840 columns to the screen.
  static VirtualDisplayDescriptor Wide(const char* name, int width = 3840, int height = 1080) {
    VirtualDisplayDescriptor d;
    d.name = name;
    d.vendorID = 0xBB4;
    d.maxPixelsWide = width;
    d.maxPixelsHigh = height;
    return d;
  }
  // The router is flushed first so queued lines reach the logger; the count covers everything
  // logged since SetUp, not just the last call.
  std::size_t Logged(const std::string& fragment) {
    LogRouter::Shared().Flush();
    return log->Count(fragment);
  }

  XScreen screen;
  std::shared_ptr<MemoryLogger> log;
};

TEST_F(X11DisplaysTest, MonitorsAreThePhysicalDisplaysWithStableIds) {
  X11Displays displays;
  ASSERT_TRUE(displays.IsConnected());
  auto active = displays.ActiveDisplays();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].bounds, (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(active[1].bounds, (DisplayRect{1920, 0, 1920, 1080}));
  EXPECT_TRUE(active[0].isMain);
  EXPECT_FALSE(active[1].isMain || active[0].isVirtual || active[1].isVirtual);
  // The list and MainDisplayID agree that the monitor at 0,0 is main.
  EXPECT_EQ(displays.MainDisplayID(), active[0].id);
  EXPECT_NE(active[0].id, active[1].id);

  // Another connection sees the same ids.
  X11Displays again;
  EXPECT_EQ(again.FindDisplay(active[1].id), active[1]);
  // An id no display has yields an empty rectangle rather than an error.
  EXPECT_EQ(again.Bounds(0xDEAD), DisplayRect{});
}

TEST_F(X11DisplaysTest, VirtualDisplaysGrowTheScreenUpToItsMaximumAndGiveItBack) {
  X11Displays displays;
  ASSERT_TRUE(displays.IsConnected());
  auto a = displays.CreateVirtualDisplay(Wide("a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(screen.Current(), (XScreen::Size{7680, 1080}));
  auto b = displays.CreateVirtualDisplay(Wide("b"));
  auto c = displays.CreateVirtualDisplay(Wide("c"));
  ASSERT_TRUE(b && c);
  EXPECT_EQ(screen.Current(), (XScreen::Size{15360, 1080}));
  // Each virtual display starts where the screen ended: a at 3840, b at 7680, c at 11520, so c's
  // right edge is 15360.
  EXPECT_EQ(displays.Bounds(a->displayID()), (DisplayRect{3840, 0, 3840, 1080}));
  EXPECT_EQ(displays.Bounds(c->displayID()), (DisplayRect{11520, 0, 3840, 1080}));
  EXPECT_EQ(displays.VendorNumber(b->displayID()), 0xBB4u);
  // Other programs see them as monitors; this list shows them once, as virtual displays.
  auto monitors = screen.Monitors();
  EXPECT_EQ(monitors["a"], (DisplayRect{3840, 0, 3840, 1080}));
  EXPECT_EQ(monitors["c"], (DisplayRect{11520, 0, 3840, 1080}));
  std::vector<DisplayID> online;
  ASSERT_EQ(displays.OnlineDisplayIDs(&online), 0);
  // Five ids: the two monitors plus a, b and c, each once although the server also lists the
  // virtual ones as monitors.
  EXPECT_EQ(online.size(), 5u);
  EXPECT_EQ(displays.ActiveDisplays()[2].id, a->displayID());

  // The maximum is reached: refused with one line that names it.
  EXPECT_EQ(displays.CreateVirtualDisplay(Wide("d")), nullptr);
  // Refused too: 2400 rows exceed the maximum height of 2160, and 1920 more columns would also
  // pass 15360.
  EXPECT_EQ(displays.CreateVirtualDisplay(Wide("tall", 1920, 2400)), nullptr);
  // Each refusal writes one line naming the maximum, so the two calls above count 2.
  EXPECT_EQ(Logged("maximum of 15360x2160"), 2u);
  EXPECT_EQ(Logged("virtual display d (3840x1080)"), 1u);
  EXPECT_EQ(screen.Current(), (XScreen::Size{15360, 1080}));

  const DisplayID gone = b->displayID();
  // Mirrors b onto a, so removing b must also drop its mirror entry.
  displays.ApplyMirrorConfiguration({{gone, a->displayID()}});
  EXPECT_EQ(displays.MirrorMaster(gone), a->displayID());
  b.reset();
  EXPECT_FALSE(displays.FindDisplay(gone).has_value());
  EXPECT_FALSE(displays.MirrorMaster(gone).has_value());
  EXPECT_EQ(screen.Monitors().count("b"), 0u);
  EXPECT_EQ(screen.Current(), (XScreen::Size{15360, 1080}));  // c still lies at the right end
  auto d = displays.CreateVirtualDisplay(Wide("d"));           // into the freed room
  ASSERT_TRUE(d);
  // d takes b's old column 7680 instead of going past c, so the screen needs no growth.
  EXPECT_EQ(displays.Bounds(d->displayID()).x, 7680);
  EXPECT_NE(d->displayID(), gone);

  c.reset();
  // The screen shrinks only to d's right edge, 7680 + 3840 = 11520, not to the desktop.
  EXPECT_EQ(screen.Current(), (XScreen::Size{11520, 1080}));
  a.reset();
  d.reset();
  EXPECT_EQ(screen.Current(), kDesktop);
  monitors = screen.Monitors();
  EXPECT_EQ(monitors.size(), 2u);
  // The user's two monitors keep their names through all of this.
  EXPECT_EQ(monitors.count("ulmo-main") + monitors.count("ulmo-second"), 2u);
}

TEST_F(X11DisplaysTest, AModeSmallerThanTheMaximumShrinksTheMonitorAndATallerOneGrowsTheHeight) {
  X11Displays displays;
  auto v = displays.CreateVirtualDisplay(Wide("v", 2520, 2160));
  ASSERT_TRUE(v);
  // A 2520x2160 maximum adds 2520 columns, 3840 + 2520 = 6360, and raises the height to 2160.
  EXPECT_EQ(screen.Current(), (XScreen::Size{6360, 2160}));
  VirtualDisplaySettings settings;
  settings.modes = {{1280, 720, 60}};
  ASSERT_TRUE(v->ApplySettings(settings));
  // The monitor takes the mode's 1280x720 at the same origin.
  EXPECT_EQ(screen.Monitors()["v"], (DisplayRect{3840, 0, 1280, 720}));
  EXPECT_EQ(displays.Bounds(v->displayID()), (DisplayRect{3840, 0, 1280, 720}));
  v.reset();
  EXPECT_EQ(screen.Current(), kDesktop);
}

TEST_F(X11DisplaysTest, RoomAlreadyThereIsUsedAndTheScreenKeepsTheSizeItHad) {
  ASSERT_TRUE(screen.Resize({7680, 1080}));  // a pre-made gap right of the monitors
  {
    X11Displays displays;
    auto v = displays.CreateVirtualDisplay(Wide("gap"));
    ASSERT_TRUE(v);
    EXPECT_EQ(displays.Bounds(v->displayID()), (DisplayRect{3840, 0, 3840, 1080}));
    // The display fits into the existing 7680 columns, so nothing is grown.
    EXPECT_EQ(screen.Current(), (XScreen::Size{7680, 1080}));
    EXPECT_EQ(screen.Monitors().count("gap"), 1u);
  }
  // The class did not grow the screen, so destroying it leaves the pre-made size.
  EXPECT_EQ(screen.Current(), (XScreen::Size{7680, 1080}));
  EXPECT_EQ(screen.Monitors().count("gap"), 0u);
  EXPECT_EQ(Logged("grew"), 0u);
}

TEST_F(X11DisplaysTest, AScreenSomeoneElseResizedMeanwhileIsNotShrunk) {
  X11Displays displays;
  auto v = displays.CreateVirtualDisplay(Wide("v"));
  ASSERT_TRUE(v);
  ASSERT_EQ(screen.Current(), (XScreen::Size{7680, 1080}));
  ASSERT_TRUE(screen.Resize({9000, 1200}));
  v.reset();
  // The other client's resize means the growth is no longer the class's to give back.
  EXPECT_EQ(screen.Current(), (XScreen::Size{9000, 1200}));
  EXPECT_EQ(screen.Monitors().count("v"), 0u);

  // Once resized by someone else, a later growth is owned afresh and given back to that size.
  auto w = displays.CreateVirtualDisplay(Wide("w", 3840, 2160));
  ASSERT_TRUE(w);
  // w lies at 3840 to 7680, inside 9000 columns, so only the height grows.
  EXPECT_EQ(screen.Current(), (XScreen::Size{9000, 2160}));
  w.reset();
  EXPECT_EQ(screen.Current(), (XScreen::Size{9000, 1200}));
}

TEST_F(X11DisplaysTest, ReleasingEverythingOnTheWayOutLeavesTheDesktopAsItWas) {
  auto displays = std::make_unique<X11Displays>();
  auto a = displays->CreateVirtualDisplay(Wide("a"));
  auto b = displays->CreateVirtualDisplay(Wide("b", 1920, 1080));
  ASSERT_TRUE(a && b);
  // 3840 + 3840 + 1920 = 9600.
  ASSERT_EQ(screen.Current(), (XScreen::Size{9600, 1080}));
  displays->ReleaseAllVirtualDisplays();
  EXPECT_EQ(screen.Current(), kDesktop);
  EXPECT_EQ(screen.Monitors().size(), 2u);

  // The holders' later release changes nothing, even after the list is gone.
  ASSERT_TRUE(screen.Resize({5000, 1080}));
  // The holders outlive the list, and their release after it is gone must not resize the screen
  // again.
  displays.reset();
  a.reset();
  b.reset();
  EXPECT_EQ(screen.Current(), (XScreen::Size{5000, 1080}));
}

}  // namespace
}  // namespace ulmo::testing
