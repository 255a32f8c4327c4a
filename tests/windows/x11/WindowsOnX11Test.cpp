// The windows on a real X display (the test script's Xvfb, xcb platform): opened through their
// routes, clicked through XTest as a user's pointer would, and pictured from the screen itself, so
// what a window manager-less desktop shows is what is checked. The pictures are kept under the
// build tree.
#include <fstream>

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QWindow>

#include "app/MenuView.h"
#include "app/QtWindowSystem.h"
#include "app/TrayItem.h"
#include "app/UpdateWindows.h"
#include "foundation/paths/Paths.h"
#include "foundation/process/ProcessUtils.h"
#include "platform/windowsystem/EventBlockWindow.h"
#include "tests/windows/qt/WindowsFixture.h"
#include "tests/windows/x11/XPointer.h"
#include "windows/AboutView.h"
#include "windows/InstallingClientView.h"
#include "windows/SaveLogView.h"
#include "windows/hub/fake/FakeHubTransfers.h"

namespace ulmo::test {
namespace {

class WindowsOnX11Test : public WindowsFixture {
 protected:
  static void SetUpTestSuite() {
    // Without a display the xcb platform would end the process; the cases skip instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return;
    WindowsFixture::SetUpTestSuite();
  }

  void SetUp() override {
    if (!qApp || QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "no X display";
    WindowsFixture::SetUp();
    EndClientInstall();
    m_x = std::make_unique<XPointer>();
    ASSERT_TRUE(m_x->Connected());
  }
  void TearDown() override {
    if (!m_x) return;
    EndClientInstall();
    WindowsFixture::TearDown();
    m_x.reset();
  }

  // The status-side windows on the fixture's services, and the update-side ones on the fake hub.
  void OpenApp() {
    Launch(true);
    RegisterStatusWindows(*app, services);
    RegisterUpdateWindows(*app, &hub, [] { return std::string("1.0.5"); });
  }
  SceneWindow* OpenWindow(const std::string& routeWord) {
    app->Route("myApp://" + routeWord);
    SceneWindow* window = nullptr;
    Spin(5000, [&] {
      auto windows = WindowsOf(routeWord);
      window = windows.empty() ? nullptr : windows.back();
      return window && Exposed(window);
    });
    return window;
  }
  static bool Exposed(QWidget* window) {
    return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
  }

  // A press and release of the first button at a point of the screen, as the user's mouse makes.
  void Click(QPoint global) {
    m_x->Click(global.x(), global.y());
    Spin(150);
  }
  void Click(QWidget* widget) { Click(widget->mapToGlobal(widget->rect().center())); }

  // What the screen shows in a rectangle of global coordinates.
  static QImage Screen(QRect area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    QPoint origin = screen->geometry().topLeft();
    return screen->grabWindow(0, area.x() - origin.x(), area.y() - origin.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
  }
  static void Keep(const QImage& image, const QString& name) {
    QDir().mkpath(QStringLiteral(ULMO_TEST_ARTEFACTS "/x11"));
    EXPECT_TRUE(image.save(QStringLiteral(ULMO_TEST_ARTEFACTS "/x11/") + name)) << name.toStdString();
  }
  // The window as the screen shows it, kept as an artefact.
  static QImage Picture(QWidget* window, const QString& name) {
    Spin(100);
    QImage image = Screen(window->frameGeometry());
    Keep(image, name);
    return image;
  }

  void WriteVersionFile(const std::string& bytes) {
    std::ofstream(dir.Path() / "Version.txt", std::ios::binary) << bytes;
  }
  void ConnectOlderClient() {
    store->Set("ClientStatus", SettingValue{{"DeviceName", "Headset"}});
    store->Set("UlmoDeskClient", SettingValue{{"VersionName", "1.0.4"}});
    store->Set("ClientConnectType", 4);
  }

  std::unique_ptr<XPointer> m_x;
  FakeHubTransfers hub;
};

// The main monitor as the test display defines it: 1920 x 1080 at the origin.
const QRect kMainMonitor(0, 0, 1920, 1080);

TEST_F(WindowsOnX11Test, ClientUpdateHearsAnErrorReportedAtOnceAndSucceedsNextTime) {
  WriteVersionFile("Name=UlmoDeskClient\r\nType=apk\r\nVersion=1.0.5\r\n");
  ConnectOlderClient();
  OpenApp();
  SceneWindow* status = OpenWindow("myAbout");
  ASSERT_NE(status, nullptr);
  auto* updateDesk = status->findChild<QPushButton*>("UpdateDesk");
  ASSERT_TRUE(Spin(2000, [&] { return updateDesk->isEnabled(); })) << "a CR LF version file counts";

  // A missing package answers "Error" from inside the start: the window must still hear it.
  hub.installAnswer = "Error";
  Click(updateDesk);
  SceneWindow* install = nullptr;
  ASSERT_TRUE(Spin(3000, [&] {
    auto windows = WindowsOf("myInstall");
    install = windows.empty() ? nullptr : windows.front();
    return install && Exposed(install);
  }));
  auto* view = install->findChild<InstallingClientView*>();
  ASSERT_TRUE(Spin(2000, [&] { return view->title->text() == "Unable to update"; }));
  EXPECT_EQ(hub.installs, 1) << "the status window starts none of its own";
  ASSERT_TRUE(Spin(2000, [&] { return view->blueButton->isVisible(); }));
  Picture(install, "client-update-error.png");
  Click(view->blueButton);
  ASSERT_TRUE(Spin(3000, [&] { return !app->IsOpen("myInstall"); })) << "OK closes it";

  // The next try installs again, and its success is shown and stored.
  hub.installAnswer = "Start download apk...";
  Click(updateDesk);
  ASSERT_TRUE(Spin(3000, [&] {
    auto windows = WindowsOf("myInstall");
    install = windows.empty() ? nullptr : windows.front();
    return install && Exposed(install);
  }));
  view = install->findChild<InstallingClientView*>();
  EXPECT_EQ(hub.installs, 2);
  EXPECT_EQ(view->title->text(), "Updating software...");
  hub.ReportState("Install success");
  ASSERT_TRUE(Spin(2000, [&] { return view->title->text() == "Update successful"; }));
  EXPECT_EQ(store->String("InstallClientSuccess"), "1.0.5");
  Picture(install, "client-update-success.png");
}

TEST_F(WindowsOnX11Test, UpdateDeskFollowsTheVersionFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    bool enabled;
  };
  const Case cases[] = {
      {"no version file", std::nullopt, false},
      {"LF", "Name=UlmoDeskClient\nType=apk\nVersion=1.0.5\n", true},
      {"CR LF", "Name=UlmoDeskClient\r\nType=apk\r\nVersion=1.0.5\r\n", true},
      {"the headset's own version", "Name=UlmoDeskClient\nType=apk\nVersion=1.0.4\n", false},
  };
  ConnectOlderClient();
  OpenApp();
  for (const auto& c : cases) {
    std::filesystem::remove(dir.Path() / "Version.txt");
    if (c.file) WriteVersionFile(*c.file);
    SceneWindow* status = OpenWindow("myAbout");
    ASSERT_NE(status, nullptr) << c.what;
    auto* updateDesk = status->findChild<QPushButton*>("UpdateDesk");
    Spin(300, [&] { return updateDesk->isEnabled() == c.enabled; });
    EXPECT_EQ(updateDesk->isEnabled(), c.enabled) << c.what;
    status->close();
    ASSERT_TRUE(Spin(2000, [&] { return !app->IsOpen("myAbout"); }));
  }
  // A missing file is logged once per process, not at every opening (the first case may run
  // after another case of this program has logged it already).
  EXPECT_LE(Count("No headset-client version file"), 1u);
}

TEST_F(WindowsOnX11Test, LogExportClosesItselfWhenTheCountReachesZero) {
  setenv("HOME", dir.Path().c_str(), 1);
  OpenApp();
  SceneWindow* status = OpenWindow("myAbout");
  SceneWindow* exporter = OpenWindow("mySaveLog");
  ASSERT_NE(exporter, nullptr);
  auto* view = exporter->findChild<SaveLogView*>();
  view->timer.stop();
  view->flow.state().waitDeviceCountDown = 2;
  view->Tick();
  Spin(50);
  EXPECT_TRUE(view->description->text().endsWith("...1"));
  Picture(exporter, "log-export-count.png");
  // Whichever window has the focus, the export window goes, and only it.
  status->activateWindow();
  Spin(100);
  view->Tick();
  EXPECT_TRUE(Spin(3000, [&] { return !app->IsOpen("mySaveLog"); })) << "the window stays at 0";
  EXPECT_TRUE(app->IsOpen("myAbout"));
}

TEST_F(WindowsOnX11Test, TheEventBlockWindowDrawsNothingAndStillTakesTheClick) {
  OpenApp();
  app->Route("myApp://myBlock");
  Spin(50);
  // A window under the block area that counts the presses reaching it.
  struct Target : QWidget {
    int presses = 0;
    void mousePressEvent(QMouseEvent*) override { ++presses; }
  } target;
  target.setWindowFlag(Qt::FramelessWindowHint);
  target.setAutoFillBackground(true);
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(200, 30, 30));
  target.setPalette(palette);
  const QRect area(kMainMonitor.width() / 2 - 150, kMainMonitor.height() / 2 - 150, 300, 300);
  target.setGeometry(area);
  target.show();
  ASSERT_TRUE(Spin(3000, [&] { return Exposed(&target); }));
  Spin(100);
  const QImage before = Screen(area);

  QtWindowSystem windows(*app);
  ShowEventBlockWindow(windows);
  Spin(200);
  const QImage during = Screen(area);
  Keep(during, "event-block-shown.png");
  EXPECT_EQ(during, before) << "the block window shows in a capture";
  // The block window's square: the main display's centre, 100 to the left and up.
  const QPoint inBlock(kMainMonitor.width() / 2 - 50, kMainMonitor.height() / 2 - 50);
  Click(inBlock);
  EXPECT_EQ(target.presses, 0) << "a click went through the block window";

  HideEventBlockWindow(windows);
  Spin(100);
  Click(inBlock);
  EXPECT_EQ(target.presses, 1);
}

TEST_F(WindowsOnX11Test, TheMenuRebuiltAHundredTimesKeepsItsObjects) {
  OpenApp();
  MenuView& menu = app->Tray()->Menu();
  menu.Rebuild();
  Spin(50);
  const auto first = menu.Menu()->findChildren<QObject*>().size();
  for (int i = 0; i < 100; ++i) menu.Rebuild();
  Spin(100);
  EXPECT_EQ(menu.Menu()->findChildren<QObject*>().size(), first);
  EXPECT_EQ(menu.Menu()->findChildren<QMenu*>().size(), 1u) << "one Help submenu";
}

TEST_F(WindowsOnX11Test, WindowsOpenCentredOnTheMainMonitorClearOfTheMenuWindow) {
  WriteVersionFile("Name=UlmoDeskClient\nType=apk\nVersion=1.0.5\n");
  services.resourceFolder = std::filesystem::path(PROJECT_RESOURCES);
  OpenApp();
  app->Tray()->SetShown(true);
  QWidget* menuWindow = app->Tray()->FallbackWindow();
  ASSERT_NE(menuWindow, nullptr) << "no tray on the test display";
  ASSERT_TRUE(Spin(3000, [&] { return Exposed(menuWindow); }));
  Picture(menuWindow, "menu-window.png");
  // The label's box leaves room for the drop-down arrow on its right.
  auto* button = menuWindow->findChild<QToolButton*>("TrayMenuButton");
  int arrow = button->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, button);
  EXPECT_GE(button->width() - button->fontMetrics().horizontalAdvance(button->text()), 2 * arrow);

  for (const char* word : {"myPermission", "myAbout", "myLicense", "myQuit", "myQRCode"}) {
    SceneWindow* window = OpenWindow(word);
    ASSERT_NE(window, nullptr) << word;
    QRect frame = window->frameGeometry();
    EXPECT_LE(std::abs(frame.center().x() - kMainMonitor.center().x()), 1) << word;
    EXPECT_LE(std::abs(frame.center().y() - kMainMonitor.center().y()), 1) << word;
    EXPECT_FALSE(frame.intersects(menuWindow->frameGeometry())) << word << " hides the menu window";
    Picture(window, QString::fromLatin1(word) + ".png");
  }
  // The three permission badges sit alike beside their titles.
  auto* permission = WindowsOf("myPermission").front();
  auto offset = [&](const char* badge, const QString& title) {
    QWidget* icon = permission->findChild<QLabel*>(badge);
    for (QLabel* label : permission->findChildren<QLabel*>()) {
      if (label->text() == title) return icon->mapTo(permission, QPoint()) - label->mapTo(permission, QPoint());
    }
    ADD_FAILURE() << "no title " << title.toStdString();
    return QPoint();
  };
  const QPoint recording = offset("recording", QStringLiteral("Screen recording and system audio recording"));
  EXPECT_EQ(offset("accessibility", QStringLiteral("Accessibility")), recording);
  EXPECT_EQ(offset("mic", QStringLiteral("Microphone")), recording);

  // Windows with a hidden title bar get no frame of a window manager's either.
  EXPECT_TRUE(WindowsOf("myQuit").front()->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_FALSE(WindowsOf("myAbout").front()->windowFlags().testFlag(Qt::FramelessWindowHint));
}

}  // namespace
}  // namespace ulmo::test
