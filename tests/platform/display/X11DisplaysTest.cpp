#include <gtest/gtest.h>

#include "platform/display/linux/X11Displays.h"
#include "tests/platform/capture/XDraw.h"

namespace ulmo::testing {
namespace {

class X11DisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTestDisplay()) GTEST_SKIP() << "no test X server with monitors";
  }
  static VirtualDisplayDescriptor Wide(const char* name) {
    VirtualDisplayDescriptor d;
    d.name = name;
    d.vendorID = 0xBB4;
    d.maxPixelsWide = 3840;
    d.maxPixelsHigh = 1080;
    return d;
  }
};

TEST_F(X11DisplaysTest, MonitorsAreThePhysicalDisplaysWithStableIds) {
  X11Displays displays;
  ASSERT_TRUE(displays.IsConnected());
  auto active = displays.ActiveDisplays();
  ASSERT_EQ(active.size(), 2u);  // the output's own monitor over the whole screen is left out
  EXPECT_EQ(active[0].bounds, (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(active[1].bounds, (DisplayRect{1920, 0, 1920, 1080}));
  EXPECT_TRUE(active[0].isMain);
  EXPECT_FALSE(active[1].isMain || active[0].isVirtual || active[1].isVirtual);
  EXPECT_EQ(displays.MainDisplayID(), active[0].id);
  EXPECT_NE(active[0].id, active[1].id);

  // Another connection sees the same ids.
  X11Displays again;
  EXPECT_EQ(again.FindDisplay(active[1].id), active[1]);
  EXPECT_EQ(again.Bounds(0xDEAD), DisplayRect{});
}

TEST_F(X11DisplaysTest, VirtualDisplaysFillTheRoomRightOfTheMonitorsAndNoMore) {
  X11Displays displays;
  ASSERT_TRUE(displays.IsConnected());
  auto a = displays.CreateVirtualDisplay(Wide("a"));
  auto b = displays.CreateVirtualDisplay(Wide("b"));
  auto c = displays.CreateVirtualDisplay(Wide("c"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(displays.Bounds(a->displayID()), (DisplayRect{3840, 0, 3840, 1080}));
  EXPECT_EQ(displays.Bounds(c->displayID()), (DisplayRect{11520, 0, 3840, 1080}));
  EXPECT_EQ(displays.VendorNumber(b->displayID()), 0xBB4u);
  EXPECT_EQ(displays.CreateVirtualDisplay(Wide("d")), nullptr);  // the screen is full

  std::vector<DisplayID> online;
  ASSERT_EQ(displays.OnlineDisplayIDs(&online), 0);
  EXPECT_EQ(online.size(), 5u);

  const DisplayID gone = b->displayID();
  displays.ApplyMirrorConfiguration({{gone, a->displayID()}});
  EXPECT_EQ(displays.MirrorMaster(gone), a->displayID());
  b.reset();
  EXPECT_FALSE(displays.FindDisplay(gone).has_value());
  EXPECT_FALSE(displays.MirrorMaster(gone).has_value());
  auto d = displays.CreateVirtualDisplay(Wide("d"));  // into the freed room
  ASSERT_TRUE(d);
  EXPECT_EQ(displays.Bounds(d->displayID()).x, 7680);
  EXPECT_NE(d->displayID(), gone);
}

}  // namespace
}  // namespace ulmo::testing
