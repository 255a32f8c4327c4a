#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>

#include "app/StatusWindows.h"
#include "app/ULMOHubMacApp.h"
#include "tests/app/AppLogFixture.h"
#include "tests/app/qt/SpinEventLoop.h"
#include "tests/foundation/TempFolder.h"
#include "windows/kit/AppControl.h"

namespace ulmo::test {

// One offscreen QApplication for the whole binary, the main queue bound to its event loop, a
// private settings folder, and launches recorded instead of started.
class QtAppFixture : public AppLogFixture {
 protected:
  static void SetUpTestSuite() {
    if (qApp) return;
    // Offscreen unless the suite asks for a real display (the xcb suites).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "ulmo_app_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void SetUp() override {
    AppLogFixture::SetUp();
    setenv("XDG_CONFIG_HOME", (dir.Path() / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir.Path() / "state").c_str(), 1);
    SettingsStore::ForgetAllForTests();
    store = SettingsStore::Open(kAppGroupSuite);
    MainQueue::Shared().Bind([](std::function<void()> work) {
      QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    });
    AppControl::SetLauncher([this](const QString& program, const QStringList& arguments) {
      launches.push_back((program + " " + arguments.join(' ')).toStdString());
      return true;
    });
  }

  void TearDown() override {
    app.reset();
    Spin(20);
    AppControl::SetLauncher({});
    MainQueue::Shared().Unbind();
    SettingsStore::ForgetAllForTests();
    AppLogFixture::TearDown();
  }

  ULMOHubMacApp& Make(bool tray = true) {
    ULMOHubMacApp::Options options;
    options.settings = store;
    options.makeTray = tray;
    options.manager.startServers = [this] { ++starts; };
    options.manager.httpGet = [this](std::string, std::function<void(const HttpAnswer&)>) { ++requests; };
    options.manager.setupLogger = [] {};
    options.manager.shortVersion = "1.0.0";
    app = std::make_unique<ULMOHubMacApp>(std::move(options));
    // The permission window on inert audio: a shell test never asks the audio server.
    WindowServices windows = DefaultWindowServices(store);
    windows.isDriverInstalled = [] { return false; };
    windows.isMicPresent = [] { return false; };
    windows.ensureLoopbackDevice = [] { return false; };
    RegisterStatusWindows(*app, windows);
    return *app;
  }
  ULMOHubMacApp& Launch(bool tray = true) {
    Make(tray).Launch();
    Spin(30);
    return *app;
  }

  // Runs the event loop for a while, or until the condition holds.
  static bool Spin(int milliseconds, const std::function<bool()>& until = {}) {
    return SpinEventLoop(milliseconds, until);
  }

  std::vector<SceneWindow*> WindowsOf(const std::string& routeWord) const {
    std::vector<SceneWindow*> found;
    for (SceneWindow* window : app->Windows()) {
      if (window->Kind().routeWord == routeWord) found.push_back(window);
    }
    return found;
  }

  TempFolder dir;
  std::shared_ptr<SettingsStore> store;
  std::unique_ptr<ULMOHubMacApp> app;
  std::atomic<int> starts{0};
  std::atomic<int> requests{0};
  std::vector<std::string> launches;
};

}  // namespace ulmo::test
