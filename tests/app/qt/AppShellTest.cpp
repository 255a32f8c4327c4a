// The application object offscreen: routes, the scene table, the invisible windows, the launch
// gate, the tray item and its menu.
#include <QEventLoop>
#include <QMenu>
#include <QTimer>

#include "app/AudioDriver.h"
#include "app/QtWindowSystem.h"
#include "app/TrayItem.h"
#include "foundation/process/ProcessUtils.h"
#include "platform/windowsystem/EventBlockWindow.h"
#include "foundation/shell/AppRoutes.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/fake/FakeAudioDevices.h"
#include "tests/app/qt/QtAppFixture.h"

namespace ulmo::test {
namespace {

using AppShellTest = QtAppFixture;

// Make(false) builds the application without a tray item; each kind is routed, closed and routed
// again, checking its object name, title, fixed size and that a repeated route does not add a
// second window.
TEST_F(AppShellTest, EachKindOpensWithItsNameTitleAndSizeAndOnlyOnceAtATime) {
  Make(false);
  struct Case {
    const char* word;
    const char* objectName;
    const char* title;
    int width, height;  // 0: sized by content
  };
  for (const Case& c : {Case{"myAbout", "AboutWindow", "Status", 610, 628}, Case{"myMirror", "myMirror", "", 0, 0},
                        Case{"myQRCode", "qrcode", "Device pairing", 0, 0}, Case{"myUpdater", "myUpdater", "", 300, 237},
                        Case{"myStopDownload", "myStopDownload", "", 0, 0},
                        Case{"myDownload", "myDownload", "Version download", 600, 153},
                        Case{"myInstall", "myInstall", "Software update", 600, 155},
                        Case{"mySaveLog", "mySaveLog", "Save log", 600, 139},
                        Case{"myLicense", "myLicense", "License", 600, 516}, Case{"myQuit", "QuitWindow", "", 260, 194},
                        Case{"myPermission", "myPermission", "", 600, 577}}) {
    SCOPED_TRACE(c.word);
    const std::string route = std::string("myApp://") + c.word;
    // Both routes come before any event is processed, so the second arrives while the first window
    // may still be pending; a count of one afterwards shows the duplicate was absorbed.
    app->Route(route);
    app->Route(route);
    Spin(10);
    auto windows = WindowsOf(c.word);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(app->IsOpen(c.word));
    EXPECT_EQ(windows[0]->objectName().toStdString(), c.objectName);
    EXPECT_EQ(windows[0]->windowTitle().toStdString(), c.title);
    if (c.width) {
      EXPECT_EQ(windows[0]->size(), QSize(c.width, c.height));
      // Equal minimum and maximum sizes mean the window cannot be resized.
      EXPECT_EQ(windows[0]->minimumSize(), windows[0]->maximumSize());
    }
    windows[0]->close();
    // Waits at most 20 ms for the close to clear the open state, which the following expectation
    // and the reopen depend on.
    Spin(20, [&] { return !app->IsOpen(c.word); });
    EXPECT_FALSE(app->IsOpen(c.word));
    app->Route(route);
    Spin(10);
    // Exactly one again: the closed window no longer counts among the application's windows.
    EXPECT_EQ(WindowsOf(c.word).size(), 1u);
  }
}

TEST_F(AppShellTest, RouteFunctionsAndTextsReachTheRouter) {
  Make(false);
  struct Case {
    std::function<void()> call;
    std::string word;
  };
  const std::vector<Case> cases{{OpenAboutWindow, "myAbout"},         {OpenUpdaterWindow, "myUpdater"},
                                {OpenDownloadWindow, "myDownload"},   {OpenInstallWindow, "myInstall"},
                                {OpenSaveLogWindow, "mySaveLog"},     {OpenPermissionWindow, "myPermission"},
                                {OpenBlockWindow, "myBlock"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    c.call();
    EXPECT_FALSE(app->IsOpen(c.word)) << "opens on the main queue, not inside the call";
    // The fixture binds the main queue to a queued QMetaObject::invokeMethod on qApp, so each
    // helper only posts the work; the window appears once Spin processes events, within 200 ms.
    Spin(200, [&] { return app->IsOpen(c.word); });
    EXPECT_EQ(WindowsOf(c.word).size(), 1u);
  }
  // Window count before the unusable texts, so they can be shown to add none.
  std::size_t count = app->Windows().size();
  OpenAppWindow("not a url");
  OpenAppWindow("myApp://myNothing");
  Spin(30);
  EXPECT_EQ(app->Windows().size(), count);
  EXPECT_TRUE(launches.empty());
  // An unknown myApp word is reported in the log exactly once, and neither text starts a launch.
  EXPECT_EQ(Count("No window answers the route myApp://myNothing"), 1u);
  // Another scheme goes to the desktop, as the workspace would send it.
  OpenAppWindow("https://127.0.0.1/page");
  Spin(30);
  // The fixture's launcher records the program and its space-joined arguments instead of starting
  // them, so this is the single launch for the https text.
  EXPECT_EQ(launches, std::vector<std::string>{"xdg-open https://127.0.0.1/page"});
  EXPECT_EQ(app->Windows().size(), count);
}

// Two routes posted from another thread must still yield a single window, owned by the thread that
// owns qApp.
TEST_F(AppShellTest, ARouteFromAWorkerThreadOpensOnTheMainThread) {
  Make(false);
  std::thread worker([] {
    OpenAppWindow("myApp://myQRCode");
    OpenAppWindow("myApp://myQRCode");
  });
  worker.join();
  ASSERT_TRUE(Spin(500, [&] { return app->IsOpen("myQRCode"); }));
  // Extra spinning gives the second queued route time to run before the windows are counted.
  Spin(20);
  auto windows = WindowsOf("myQRCode");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->thread(), qApp->thread());
}

// The temporary route sets the tray item from the stored agreement within Route itself, with no
// spinning in between, then its window goes away; YES shows the item and NO hides it.
TEST_F(AppShellTest, TheTemporaryWindowSetsTheTrayFromTheAgreementAndLeavesNothing) {
  Launch();
  ASSERT_FALSE(app->isShowMenuBar());
  store->Set("UserAgreement", "YES");
  app->Route("myApp://myTemp");
  app->Route("myApp://myTemp");
  EXPECT_TRUE(app->isShowMenuBar());
  Spin(100, [&] { return WindowsOf("myTemp").empty(); });
  EXPECT_TRUE(WindowsOf("myTemp").empty());

  store->Set("UserAgreement", "NO");
  app->Route("myApp://myTemp");
  EXPECT_FALSE(app->isShowMenuBar());
  Spin(100, [&] { return WindowsOf("myTemp").empty(); });
  EXPECT_TRUE(WindowsOf("myTemp").empty());

  // Without a stored answer the item keeps its state and the invisible window stays.
  store->Remove("UserAgreement");
  app->Route("myApp://myTemp");
  Spin(50);
  auto temps = WindowsOf("myTemp");
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_FALSE(temps[0]->isVisible());
  EXPECT_FALSE(app->isShowMenuBar());
}

TEST_F(AppShellTest, TheEventBlockWindowStaysOneAndInvisibleUntilShown) {
  Make(false);
  store->Set("UserAgreement", "YES");
  app->Route("myApp://myBlock");
  app->Route("myApp://myBlock");
  auto blocks = WindowsOf("myBlock");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FALSE(blocks[0]->isVisible());
  EXPECT_TRUE(app->isShowMenuBar());
  // A window-system view over the same application resolves the block window's serial to an
  // identifier, which must name its class.
  QtWindowSystem windows(*app);
  auto identifier = windows.Identifier(blocks[0]->Serial());
  ASSERT_TRUE(identifier);
  EXPECT_NE(identifier->find("EventBlockWindow"), std::string::npos);
  // It blocks through its input-only shield; the window itself never shows.
  ASSERT_NE(blocks[0]->Shield(), nullptr);
  // Showing and hiding act only on the shield; the block window stays invisible and open in the
  // scene table throughout.
  ShowEventBlockWindow(windows);
  EXPECT_TRUE(blocks[0]->Shield()->IsShown());
  EXPECT_FALSE(blocks[0]->isVisible());
  HideEventBlockWindow(windows);
  EXPECT_FALSE(blocks[0]->Shield()->IsShown());
  EXPECT_FALSE(blocks[0]->isVisible());
  EXPECT_TRUE(app->IsOpen("myBlock"));
}

// The global flag is set within Route itself, before any events run, and is cleared only after the
// window closes and the loop spins.
TEST_F(AppShellTest, TheStopDownloadFlagFollowsItsWindow) {
  Make(false);
  app->Route("myApp://myStopDownload");
  EXPECT_TRUE(g_isStopDownloadWinOpen);
  WindowsOf("myStopDownload")[0]->close();
  Spin(50, [&] { return !g_isStopDownloadWinOpen; });
  EXPECT_FALSE(g_isStopDownloadWinOpen);
}

// Four launches: no answer or NO keep the launch window and no tray; YES removes the launch window
// and shows the tray, and without SkipPermission it also opens the permission window.
TEST_F(AppShellTest, TheLaunchGateFollowsTheStoredAgreement) {
  struct Case {
    std::optional<std::string> agreement;
    std::optional<bool> skip;
    bool launchWindowStays;
    bool tray;
    bool permission;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, true, false, false}, Case{"NO", std::nullopt, true, false, false},
                        Case{"YES", true, false, true, false}, Case{"YES", std::nullopt, false, true, true}}) {
    SCOPED_TRACE(c.agreement.value_or("absent"));
    // Both keys are cleared first so a value from the previous case cannot carry into this one.
    store->Remove("UserAgreement");
    store->Remove("SkipPermission");
    if (c.agreement) store->Set("UserAgreement", *c.agreement);
    if (c.skip) store->Set("SkipPermission", *c.skip);
    Launch();
    // Waits up to 100 ms for the temporary windows to go and the launch window to reach this
    // case's expected state.
    Spin(100, [&] { return WindowsOf("myTemp").empty() && (app->LaunchWindowForTesting() != nullptr) == c.launchWindowStays; });
    EXPECT_EQ(app->LaunchWindowForTesting() != nullptr, c.launchWindowStays);
    EXPECT_EQ(app->isShowMenuBar(), c.tray);
    EXPECT_EQ(app->IsOpen("myPermission"), c.permission);
    EXPECT_TRUE(WindowsOf("myTemp").empty());
    // Destroys this case's application before the next case writes its settings and launches a new
    // one.
    app.reset();
  }
}

// With no system tray available, the tray item shows a fallback window that carries the menu.
TEST_F(AppShellTest, WithoutASystemTrayAWindowCarriesTheMenu) {
  store->Set("UserAgreement", "YES");
  store->Set("SkipPermission", true);
  // Only its value matters: the requests go to the fixture's counter.
  store->Set("UpdateServiceAddress", "https://127.0.0.1");
  Launch();
  ASSERT_NE(app->Tray(), nullptr);
  ASSERT_FALSE(app->Tray()->UsesSystemTray());
  QWidget* window = app->Tray()->FallbackWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  // Each appearance of the label asks for update information once more.
  int before = requests.load();
  app->SetShowMenuBar(false);
  app->SetShowMenuBar(true);
  // One hide-and-show cycle adds exactly one request; the fixture's httpGet only counts calls and
  // never answers.
  EXPECT_EQ(requests.load(), before + 1);
  window->close();
  Spin(20);
  EXPECT_NE(app->Tray()->FallbackWindow(), nullptr) << "closing must not make the program unreachable";
}

TEST_F(AppShellTest, TheQtMenuShowsTheModelsRowsAndFollowsTheStateObject) {
  store->Set("UserAgreement", "YES");
  store->Set("SkipPermission", true);
  store->Set("ServerName", "Desk PC");
  store->Set("SupportAddress", "https://127.0.0.1/support");
  Launch();
  MenuView& menu = app->Tray()->Menu();
  auto visibleTexts = [&] {
    std::vector<std::string> texts;
    for (QAction* action : menu.Menu()->actions()) {
      texts.push_back(action->isSeparator() ? "---" : action->text().toStdString() + (action->isEnabled() ? "" : " (off)"));
    }
    return texts;
  };
  EXPECT_EQ(visibleTexts(), (std::vector<std::string>{"Computer name: Desk PC (off)", "---",
                                                      "Screen mirroring (Wi-Fi only) (off)", "---", "Status", "---",
                                                      "Install audio driver", "---", "Help", "---", "Quit ULMO Hub"}));
  // Changing a stored setting updates the menu once the event loop runs, with no call on the menu
  // itself.
  store->Set("ClientConnectType", 2);
  Spin(50);
  auto texts = visibleTexts();
  EXPECT_EQ(texts[0], "Connected :  (Wi-Fi) (off)");
  EXPECT_EQ(texts[2], "Screen mirroring");

  // "Status" dismisses the menu and opens the status window once, however often it is chosen.
  menu.Menu()->actions()[4]->trigger();
  // The second trigger, straight after the first, must not open another status window.
  menu.Menu()->actions()[4]->trigger();
  Spin(100, [&] { return app->IsOpen("myAbout"); });
  EXPECT_EQ(WindowsOf("myAbout").size(), 1u);
  // The web links go to the desktop.
  QMenu* help = menu.Menu()->actions()[8]->menu();
  ASSERT_NE(help, nullptr);
  // The first Help entry opens the stored support address through the recording launcher.
  help->actions()[0]->trigger();
  EXPECT_EQ(launches, std::vector<std::string>{"xdg-open https://127.0.0.1/support"});
  // A page without an address cannot be chosen.
  EXPECT_FALSE(help->actions()[2]->isEnabled());
}

// One rule for the menu and the windows: installed means the sound server answers and "ULMO Hub
// Mic" is there; the row's action loads it, as the permission window's "Install" does.
TEST_F(AppShellTest, TheInstallRowShowsWhileUlmoHubMicIsMissingAndItsActionLoadsIt) {
  // reachable is whether the fake sound server answers, present whether the device exists before
  // polling, row whether the install row should show.
  struct Case {
    const char* name;
    bool reachable, present;
    bool row;
  };
  for (const Case& c : {Case{"server down", false, false, true}, Case{"device missing", true, false, true},
                        Case{"device present", true, true, false}}) {
    SCOPED_TRACE(c.name);
    auto devices = std::make_shared<FakeAudioDevices>();
    // The device is made while the fake server still answers; reachability is set only afterwards.
    if (c.present) ASSERT_TRUE(EnsureLoopbackDevice(*devices));
    devices->SetReachable(c.reachable);
    MenuView menu(nullptr, store.get(),
                  MenuView::Options{[devices] { return IsAudioDriverInstalled(*devices); },
                                    [devices] { return InstallAudioDriver(*devices); }, std::chrono::milliseconds(10)});
    menu.StartDriverPoll();
    // 60 ms covers several 10 ms polls before the row is checked.
    Spin(60);
    auto installRow = [&]() -> QAction* {
      for (QAction* action : menu.Menu()->actions())
        if (action->text() == "Install audio driver") return action;
      return nullptr;
    };
    EXPECT_EQ(menu.isAudioDriverInstalled(), !c.row);
    ASSERT_EQ(installRow() != nullptr, c.row);
    if (!c.row) continue;

    devices->ClearCallLog();
    // Counting before the trigger lets the check see only the line this load writes.
    const auto loadsBefore = Count("The audio device \"ULMO Hub Mic\" is loaded in the sound server.");
    installRow()->trigger();
    // A reachable server gets the device and the row disappears; an unreachable one logs the
    // failure once and the row stays.
    if (c.reachable) {
      ASSERT_TRUE(Spin(1000, [&] { return installRow() == nullptr; })) << "the row goes once the device is made";
      EXPECT_TRUE(FindLoopbackDevice(*devices));
      EXPECT_EQ(Count("The audio device \"ULMO Hub Mic\" is loaded in the sound server."), loadsBefore + 1);
    } else {
      ASSERT_TRUE(Spin(1000, [&] {
        return Count("The audio device \"ULMO Hub Mic\" could not be loaded: the sound server does not answer or "
                     "refused it.") == 1;
      }));
      EXPECT_NE(installRow(), nullptr);
    }
  }

  // A device that went away with its sound server brings the row back at the next opening.
  auto devices = std::make_shared<FakeAudioDevices>();
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  MenuView menu(nullptr, store.get(),
                MenuView::Options{[devices] { return IsAudioDriverInstalled(*devices); },
                                  [devices] { return InstallAudioDriver(*devices); }, std::chrono::milliseconds(10)});
  menu.StartDriverPoll();
  ASSERT_TRUE(Spin(1000, [&] { return menu.isAudioDriverInstalled(); }));
  // Making the server unreachable after the device was found, then polling again, must report the
  // driver as not installed.
  devices->SetReachable(false);
  menu.StartDriverPoll();
  EXPECT_TRUE(Spin(1000, [&] { return !menu.isAudioDriverInstalled(); }));
}

}  // namespace
}  // namespace ulmo::test
