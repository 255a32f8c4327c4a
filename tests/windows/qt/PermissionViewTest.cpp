/*
 * Tests the permission window opened at the "myPermission" route, on WindowsFixture's fake
 * services. Each case drives state the view reads: settings keys in the store, the fixture's
 * driverInstalled and micPresent flags, and its ensures counter and permissionWatch. Results are
 * read back through child widgets found by object name. Page 0 of a cell's QStackedWidget counts
 * as granted, each step dot carries an "image" property, and the buttons' text and enabled state
 * are checked. Grabs are saved as artefacts and probed for the page's grey.
 */
#include <QPushButton>
#include <QStackedWidget>

#include "tests/windows/qt/WindowsFixture.h"
#include "windows/PermissionView.h"

namespace ulmo::test {
namespace {

class PermissionViewTest : public WindowsFixture {
 protected:
  // Treats page 0 of the named QStackedWidget as the granted face, so the cell name must be an
  // object name in the view.
  static bool ShowsGranted(PermissionView* view, const char* cell) {
    return view->findChild<QStackedWidget*>(cell)->currentIndex() == 0;
  }
  // Gives the step dot's "image" property: "DotEnable" on the current step, "DotDisable" on the
  // others.
  static QString Dot(PermissionView* view, const char* name) {
    return view->findChild<QWidget*>(name)->property("image").toString();
  }
};

TEST_F(PermissionViewTest, DriverMissingThenLoadedWithPicturesOfBoth) {
  // With the microphone denied before opening, the window starts on the driver step.
  store->Set("Microphone Permission", false);
  auto* view = Open<PermissionView>("myPermission");
  ASSERT_TRUE(view);
  // ensures still at 0 shows no device was made while driverInstalled is false, and the log count
  // shows the microphone permission was read.
  ASSERT_TRUE(Spin(500, [&] { return ensures == 0 && Count("Read Microphone Permission") > 0; }));
  Spin(30);
  EXPECT_EQ(Dot(view, "FirstDot"), "DotEnable");
  EXPECT_EQ(Dot(view, "SecondDot"), "DotDisable");
  // With no device the driver cell keeps its install face, the microphone Allow stays disabled and
  // the bottom button offers Not Now.
  EXPECT_FALSE(ShowsGranted(view, "DriverCell")) << "\"Install\" while the device is missing";
  EXPECT_FALSE(view->findChild<QPushButton*>("MicrophoneAllow")->isEnabled());
  EXPECT_EQ(view->findChild<QPushButton*>("BottomButton")->text(), "Not Now");
  // The grab must measure 600 x 577, and both (5, 5) and (595, 570) show grey 247 within 2 per
  // channel.
  QImage missing = Shot(view->window(), "permission-window-driver-missing.png", QSize(600, 577));
  ExpectGrey(missing, QPoint(5, 5), 247, "the page's grey");
  ExpectGrey(missing, QPoint(595, 570), 247, "the page's grey at the far corner");

  // The server can make the device but it is not there: the checker loads it, then it appears.
  driverInstalled = true;
  // Once the driver exists the checker calls ensureLoopbackDevice, which counts in ensures and
  // still returns false while micPresent is false.
  ASSERT_TRUE(Spin(2000, [&] { return ensures >= 1; }));
  // Allow comes on as soon as the driver is there, yet the cell waits for the device itself.
  EXPECT_TRUE(Spin(500, [&] { return view->findChild<QPushButton*>("MicrophoneAllow")->isEnabled(); }));
  EXPECT_FALSE(ShowsGranted(view, "DriverCell"));
  // From here ensureLoopbackDevice reports the device, which lets the checker's chain end.
  micPresent = true;
  ASSERT_TRUE(Spin(2000, [&] { return ShowsGranted(view, "DriverCell"); }));
  EXPECT_EQ(Dot(view, "FirstDot"), "DotDisable");
  EXPECT_EQ(Dot(view, "SecondDot"), "DotEnable") << "the microphone step is current";
  // The fixture's checkerSleep waits only 5 ms, so the chain's retries fit within the 2000 ms
  // wait.
  ASSERT_TRUE(Spin(2000, [&] { return !view->Checker().IsRunning(); })) << "the chain ends once the device is found";
  EXPECT_GE(Count("Refresh audio drivers"), 1u);
  Shot(view->window(), "permission-window-driver-loaded.png", QSize(600, 577));

  // Granting the microphone turns its cell to page 0 and leaves no dot current.
  store->Set("Microphone Permission", true);
  Spin(30);
  EXPECT_TRUE(ShowsGranted(view, "MicrophoneCell"));
  EXPECT_EQ(Dot(view, "SecondDot"), "DotDisable");
}

// The permission and status windows show the permissions' state: someone looks for changes while
// either is shown, and nobody once it is hidden or closed.
TEST_F(PermissionViewTest, ThePermissionAndStatusWindowsWatchThePermissionsOnlyWhileShown) {
  // Both routes run on one fixture and one launched app, so each pass closes its window before the
  // next route opens.
  for (const char* route : {"myPermission", "myAbout"}) {
    SCOPED_TRACE(route);
    auto* view = Open<QWidget>(route);
    ASSERT_TRUE(view);
    // Watched() is asked of the fixture's PermissionWatch, the one services.watchPermissions hands
    // to the windows.
    EXPECT_TRUE(permissionWatch.Watched());
    // Hiding keeps the window open, so the watch must stop without a close and start again on
    // show.
    view->window()->hide();
    Spin(20);
    EXPECT_FALSE(permissionWatch.Watched());
    view->window()->show();
    Spin(20);
    EXPECT_TRUE(permissionWatch.Watched());
    view->window()->close();
    // The close may land later, so the watch is checked only after the route is no longer open.
    ASSERT_TRUE(Spin(500, [&] { return !app->IsOpen(route); }));
    EXPECT_FALSE(permissionWatch.Watched());
  }
}

TEST_F(PermissionViewTest, ButtonsRequestInstallAndCloseWithSkipPermission) {
  auto* view = Open<PermissionView>("myPermission");
  ASSERT_TRUE(view);
  Spin(30);
  // The two Allow clicks reach services.requestPermission; Install reaches ensureLoopbackDevice.
  view->findChild<QPushButton*>("RecordingAllow")->click();
  view->findChild<QPushButton*>("AccessibilityAllow")->click();
  view->findChild<QPushButton*>("DriverInstall")->click();
  // Exactly one device attempt is expected from the single Install press.
  ASSERT_TRUE(Spin(1000, [&] { return ensures == 1; })) << "\"Install\" makes the device off the main thread";
  {
    // requestPermission appends under this mutex, so the vector is read under it too.
    std::lock_guard lock(requestsMutex);
    EXPECT_EQ(permissionRequests, (std::vector<std::string>{"Screen recording", "Accessibility"}));
  }
  EXPECT_EQ(Count("(PermissionView) Open permission setting - Screen recordings."), 1u);

  // Input monitoring decides the label with the two rows; the microphone does not count.
  for (const char* key : {"Screen Recording Permission", "Accessibility Permission", "Input Monitoring Permission"}) {
    EXPECT_EQ(view->findChild<QPushButton*>("BottomButton")->text(), "Not Now");
    store->Set(key, true);
    Spin(20);
  }
  EXPECT_EQ(view->findChild<QPushButton*>("BottomButton")->text(), "Done");
  EXPECT_TRUE(ShowsGranted(view, "RecordingCell"));

  // Even when labelled Done, the bottom button closes the window, stores SkipPermission as true
  // and logs "Not now".
  view->findChild<QPushButton*>("BottomButton")->click();
  ASSERT_TRUE(Spin(500, [&] { return !app->IsOpen("myPermission"); }));
  EXPECT_TRUE(store->Bool("SkipPermission"));
  EXPECT_EQ(Count("(PermissionView) Not now."), 1u);
}

TEST_F(PermissionViewTest, ClosedWithTheCloseBoxWritesNothing) {
  auto* view = Open<PermissionView>("myPermission");
  ASSERT_TRUE(view);
  view->window()->close();
  ASSERT_TRUE(Spin(500, [&] { return !app->IsOpen("myPermission"); }));
  // A close through the close box leaves the key absent, not false.
  EXPECT_FALSE(store->Object("SkipPermission").has_value());
}

}  // namespace
}  // namespace ulmo::test
