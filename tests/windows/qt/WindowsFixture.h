#pragma once

#include <QDir>
#include <QImage>

#include "app/StatusWindows.h"
#include "platform/credentials/fake/FakeCredentialStore.h"
#include "streaming/PermissionWatch.h"
#include "tests/app/qt/QtAppFixture.h"

namespace ulmo::test {

// The application offscreen with the status-side windows on fakes.
class WindowsFixture : public QtAppFixture {
 protected:
  void SetUp() override {
    QtAppFixture::SetUp();
    credentials = std::make_shared<FakeCredentialStore>();
    services.settings = store;
    services.credentials = credentials;
    // The flags and counter are atomic because they are read and changed off the main thread as
    // well as by the test.
    services.isDriverInstalled = [this] { return driverInstalled.load(); };
    services.isMicPresent = [this] { return micPresent.load(); };
    // Counts each attempt and reports the device made only when micPresent is set.
    services.ensureLoopbackDevice = [this] {
      ++ensures;
      return micPresent.load();
    };
    // Always sleeps 5 ms whatever length is asked, so checker retries run quickly.
    services.checkerSleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    // Appends under requestsMutex; readers must take the same lock.
    services.requestPermission = [this](const std::string& what) {
      std::lock_guard lock(requestsMutex);
      permissionRequests.push_back(what);
    };
    services.hasUpdate = [this] { return hasUpdate; };
    services.watchPermissions = [this] { return permissionWatch.Watch(); };
    services.permissionHelpAddress = "http://127.0.0.1/permission-help";
    // One fake interface with an address, reported as a successful listing.
    services.listInterfaces = [] {
      return std::optional<std::vector<InterfaceEntry>>(std::vector<InterfaceEntry>{{0x41, 2, "192.168.50.7"}});
    };
    // Both paths lie under the test's folder and are not created here; tests write them when
    // needed.
    services.versionFile = dir.Path() / "Version.txt";
    services.resourceFolder = dir.Path() / "resources";
  }
  void TearDown() override {
    QtAppFixture::TearDown();
  }

  // Opens a route on a launched application with these services and returns the window's content.
  template <typename View>
  View* Open(const std::string& routeWord) {
    // Launches and registers only on the first call; later calls reuse the app and the registered
    // services.
    if (!app) {
      Launch(false);
      RegisterStatusWindows(*app, services);
    }
    app->Route("myApp://" + routeWord);
    Spin(50);
    auto windows = WindowsOf(routeWord);
    if (windows.empty()) return nullptr;
    // The newest window for the route; nullptr when none opened or its content is not a View.
    return dynamic_cast<View*>(windows.back()->Content());
  }

  static QString ArtefactPath(const QString& name) {
    // Makes the folder on every call, so any name can be saved without setup.
    QDir().mkpath(QStringLiteral(ULMO_TEST_ARTEFACTS "/windows"));
    return QStringLiteral(ULMO_TEST_ARTEFACTS "/windows/") + name;
  }
  // Saves the grab as an artefact and checks its size.
  static QImage Shot(QWidget* window, const QString& name, QSize size) {
    QImage image = window->grab().toImage();
    EXPECT_TRUE(image.save(ArtefactPath(name))) << name.toStdString();
    EXPECT_EQ(image.size(), size) << name.toStdString();
    return image;
  }
  // Each channel must be within 2 of level; at is in the image's own coordinates.
  static void ExpectGrey(const QImage& image, QPoint at, int level, const char* what) {
    QColor c = image.pixelColor(at);
    EXPECT_NEAR(c.red(), level, 2) << what;
    EXPECT_NEAR(c.green(), level, 2) << what;
    EXPECT_NEAR(c.blue(), level, 2) << what;
  }

  WindowServices services;
  std::shared_ptr<FakeCredentialStore> credentials;
  std::atomic<bool> driverInstalled{false}, micPresent{false};
  // The number of ensureLoopbackDevice calls.
  std::atomic<int> ensures{0};
  bool hasUpdate = false;
  std::mutex requestsMutex;
  // Guarded by requestsMutex.
  std::vector<std::string> permissionRequests;
  // Handed out by services.watchPermissions; tests ask it whether anyone is watching.
  PermissionWatch permissionWatch;
};

}  // namespace ulmo::test
