// The update prompt, installer download, stop-download, client-update and log-export windows
// offscreen: opened through their routes, driven through their buttons, and pictured in every state
// (the pictures are kept under the build tree and probed for size and colours).
#include <fstream>

#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QSet>

#include "app/UpdateWindows.h"
#include "app/core/AppConfig.h"
#include "foundation/paths/Paths.h"
#include "tests/app/qt/QtAppFixture.h"
#include "tests/support/FileHttpServer.h"
#include "tests/support/LocalHttpServer.h"
#include "windows/DownloadingView.h"
#include "windows/InstallingClientView.h"
#include "windows/SaveLogView.h"
#include "windows/StopDownloadView.h"
#include "windows/UpdaterView.h"
#include "windows/hub/fake/FakeHubTransfers.h"
#include "windows/kit/BundleInfo.h"

namespace ulmo::test {
namespace {

// Counted by exact equality, so anti-aliased edges of buttons and the bar's fill do not count;
// kBackground is expected at (1, 1) of every picture.
const QRgb kBlue = qRgb(0, 122, 255);
const QRgb kBackground = qRgb(247, 247, 247);

// Built on QtAppFixture, not WindowsFixture: the update-side windows run on a FakeHubTransfers.
class UpdateWindowsTest : public QtAppFixture {
 protected:
  void SetUp() override {
    QtAppFixture::SetUp();
    // Called in SetUp as well as TearDown, so each case starts and ends with the client install
    // ended.
    EndClientInstall();
    // The launcher records the program and its arguments in argvs and reports success, so no
    // process starts and the tests read argvs instead.
    AppControl::SetLauncher([this](const QString& program, const QStringList& arguments) {
      argvs.push_back(QStringList{program} + arguments);
      return true;
    });
  }
  void TearDown() override {
    EndClientInstall();
    QtAppFixture::TearDown();
  }
  // Makes the app and registers the update windows, with "3.4.5" as the version, only on the first
  // call; later calls just route.
  ULMOHubMacApp& Open(const std::string& route) {
    if (!app) {
      Make(false);
      RegisterUpdateWindows(*app, &hub, [] { return std::string("3.4.5"); });
    }
    app->Route(route);
    Spin(30);
    return *app;
  }
  // Returns the first View inside the first window of the route, or nullptr when none is open.
  template <typename View>
  View* Find(const std::string& routeWord) {
    auto windows = WindowsOf(routeWord);
    return windows.empty() ? nullptr : windows.front()->findChild<View*>();
  }

  static int CountOf(const QImage& image, QRgb colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) count += image.pixel(x, y) == colour;
    }
    return count;
  }
  // Saves the picture under the build tree, checks its size, that it shows something, and how many
  // pixels of the standard blue it has (buttons and the bar's fill).
  static QImage Picture(QWidget* view, const QString& name, QSize size) {
    // Converted to RGB32 so pixel() gives opaque values that compare equal to qRgb constants.
    QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(image.size(), size) << name.toStdString();
    QDir().mkpath(ULMO_TEST_ARTEFACTS);
    EXPECT_TRUE(image.save(QStringLiteral(ULMO_TEST_ARTEFACTS) + "/" + name));
    EXPECT_EQ(image.pixel(1, 1), kBackground) << name.toStdString();
    QSet<QRgb> colours;
    // Samples every second pixel both ways; more than 8 distinct colours shows something was
    // drawn.
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 8) << name.toStdString();
    return image;
  }

  FakeHubTransfers hub;
  std::vector<QStringList> argvs;
};

// The prompt says the software is up to date only when an answer said so; where it could not
// check it says that, with Later and no download.
TEST_F(UpdateWindowsTest, UpdatePromptTellsWhatTheServiceAnsweredAndWhenItCouldNotCheck) {
  // The values follow the panes' page order and index names[] below.
  enum Pane { kUpdate, kUpToDate, kCouldNotCheck };
  struct Case {
    const char* what;
    int status;  // of the service's answer; 0: no service configured, -1: nobody answers
    std::string body;
    Pane pane;
  };
  // An answer with the bundle's own version must give the up-to-date pane.
  const std::string same = BundleInfo::ShortVersion();
  const Case cases[] = {
      {"no service", 0, "", kCouldNotCheck},
      {"no answer", -1, "", kCouldNotCheck},
      {"error answer", 500, "{}", kCouldNotCheck},
      {"newer version", 200, R"({"version":"99.0.0","url":"https://h.example/u.dmg"})", kUpdate},
      {"same version", 200, R"({"version":")" + same + R"(","url":"https://h.example/u.dmg"})", kUpToDate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A status above 0 uses this server. Below 0 points at a closed port, so nobody answers. At 0
    // the address stays empty, meaning no service is set.
    testing::LocalHttpServer server([&](const std::string&) { return testing::HttpReply{c.status, c.body}; });
    std::string address;
    if (c.status > 0) address = server.BaseAddress();
    if (c.status < 0) address = "http://127.0.0.1:" + std::to_string(testing::LocalHttpServer::ClosedPort());
    store->Set(kUpdateServiceAddressKey, address);
    Open("myApp://myUpdater");
    auto* view = Find<UpdaterView>("myUpdater");
    ASSERT_NE(view, nullptr);
    // Waits until the check is no longer in progress.
    ASSERT_TRUE(Spin(5000, [&] { return view->cu->check != checkUpdate::Check::checking; }));
    Spin(50);  // the request sent when the window appeared is answered too
    EXPECT_EQ(view->panes->currentIndex(), c.pane);
    const char* names[] = {"updater-update.png", "updater-up-to-date.png", "updater-could-not-check.png"};
    QImage picture = Picture(view, names[c.pane], QSize(300, 237));
    // The up-to-date pane closes with OK; the other panes set their own button below.
    QPushButton* close = view->okBar;
    if (c.pane == kCouldNotCheck) {
      EXPECT_EQ(view->checkLine->text(), "Could not check for updates");
      EXPECT_TRUE(view->uncheckedLaterButton->isVisible());
      EXPECT_FALSE(view->downloadButton->isVisible());
      // Fewer than 20 exact blue pixels means neither download nor OK is drawn.
      EXPECT_LT(CountOf(picture, kBlue), 20) << "a download or OK button shows";
      close = view->uncheckedLaterButton;
    } else if (c.pane == kUpdate) {
      close = view->laterButton;
    } else {
      // The up-to-date pane shows a blue OK button.
      EXPECT_GT(CountOf(picture, kBlue), 200);
    }
    WindowsOf("myUpdater").front()->activateWindow();
    Spin(20);
    close->click();
    Spin(100);
    // None of the closing buttons opens the download window.
    EXPECT_TRUE(WindowsOf("myUpdater").empty());
    EXPECT_TRUE(WindowsOf("myDownload").empty());
  }
}

TEST_F(UpdateWindowsTest, UpdatePromptShowsBothPanesAndItsButtonsActInOrder) {
  testing::LocalHttpServer server([](const std::string&) {
    return testing::HttpReply{200, R"({"version":"9.1.0","url":"https://h.example/ULMOHub_v9.1.0.dmg"})"};
  });
  store->Set(kUpdateServiceAddressKey, server.BaseAddress());
  // The API key must not reach the log, as checked at the end.
  store->Set(kUpdateServiceApiKeyKey, "secret-key-123");
  Open("myApp://myUpdater");
  auto* view = Find<UpdaterView>("myUpdater");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(Spin(5000, [&] { return view->cu->hasUpdate; }));
  // The model's own request and the one sent when the window appeared.
  EXPECT_TRUE(server.WaitForRequests(2, std::chrono::seconds(5)));
  Spin(20);
  // The version comes from the answer's "version" field.
  EXPECT_EQ(view->updateLine->text(), "ULMO Hub 9.1.0(BETA) Update");
  EXPECT_EQ(view->availableLine->text(), "ULMO Hub 9.1.0(BETA) is now available.\nDownload now to update manually.");
  QImage update = Picture(view, "updater-update.png", QSize(300, 237));
  EXPECT_GT(CountOf(update, kBlue), 200);

  WindowsOf("myUpdater").front()->activateWindow();
  Spin(20);
  view->downloadButton->click();
  // The log line is written at once on the click, before the event loop runs.
  EXPECT_EQ(Lines().back(), "Update button pressed.");
  Spin(100);
  EXPECT_EQ(WindowsOf("myDownload").size(), 1u);
  EXPECT_TRUE(WindowsOf("myUpdater").empty());
  for (const auto& line : Lines()) EXPECT_EQ(line.find("secret-key-123"), std::string::npos) << line;
}

TEST_F(UpdateWindowsTest, DownloadWindowPicturesAndOkHandsTheOpenerOnePath) {
  // 300 KiB, held after the first 100 KiB until Release, so the window is pictured mid-download.
  std::string body(300 * 1024, 'i');
  testing::FileHttpServer server(body);
  server.HoldAfter(100 * 1024);
  FileDownloader::Options options;
  options.downloadsFolder = [this] { return dir.Path() / "Downloads"; };
  // The local server speaks plain HTTP.
  options.allowPlainHttp = true;
  options.print = [](const std::string&) {};
  FileDownloader downloader(options);
  DownloadFlow::Actions actions;
  actions.openRoute = [](const std::string& url) { AppControl::OpenRoute(url); };
  actions.closeKeyWindow = [] { AppControl::CloseKeyWindow(); };
  actions.openFile = [](const std::string& path) { AppControl::OpenFile(QString::fromStdString(path)); };
  // Stubs: terminating does nothing and the stop window is reported closed.
  actions.terminate = [] {};
  actions.isStopWindowOpen = [] { return false; };
  const QString cwd = QDir::currentPath();
  // The version string carries shell syntax; with the working directory in the test's folder,
  // QFile::exists("x") below shows whether anything ran it.
  QDir::setCurrent(QString::fromStdString(dir.Path().string()));
  auto view = std::make_unique<DownloadingView>(downloader, "1'$(touch x)'", server.Address("/ULMOHub_v9.bin"), actions);
  view->show();
  Picture(view.get(), "download-starting.png", QSize(600, 153));
  ASSERT_TRUE(Spin(5000, [&] { return downloader.BytesReceived() >= 100 * 1024; }));
  // Tick pulls the downloader's progress into the view.
  view->Tick();
  EXPECT_EQ(view->title->text(), "Downloading version...");
  QImage running = Picture(view.get(), "download-running.png", QSize(600, 153));
  // A third of the 450-point bar is filled with blue; the white Stop button has none.
  EXPECT_GT(CountOf(running, kBlue), 100 * 5 - 20);
  EXPECT_LT(CountOf(running, kBlue), 200 * 5);
  server.Release();
  ASSERT_TRUE(downloader.WaitWhileDownloading(std::chrono::seconds(10)));
  view->Tick();
  // After the download ends the timer stops.
  EXPECT_FALSE(view->timer.isActive());
  QImage finished = Picture(view.get(), "download-finished.png", QSize(600, 153));
  EXPECT_TRUE(view->blueButton->isVisible());
  EXPECT_FALSE(view->bar->isVisible());
  // Cleared so only the OK press is counted.
  argvs.clear();
  view->blueButton->click();
  Spin(20);
  ASSERT_EQ(argvs.size(), 1u);
  // Exactly one opener call, xdg-open, with the file under Downloads.
  EXPECT_EQ(argvs[0], (QStringList{"xdg-open", QString::fromStdString((dir.Path() / "Downloads/ULMOHub_v9.bin").string())}));
  EXPECT_FALSE(QFile::exists("x"));
  // Puts the working directory back for later cases.
  QDir::setCurrent(cwd);
}

TEST_F(UpdateWindowsTest, StopWindowPictureAndItsYesOpensTheStatusRoute) {
  Open("myApp://myStopDownload");
  auto* view = Find<StopDownloadView>("myStopDownload");
  ASSERT_NE(view, nullptr);
  // The global flag is up while the stop window is open.
  EXPECT_TRUE(g_isStopDownloadWinOpen.load());
  Picture(view, "stop-download.png", QSize(260, 208));
  WindowsOf("myStopDownload").front()->activateWindow();
  Spin(20);
  view->yesButton->click();
  Spin(100);
  // Yes marks the download stopped, opens the status window and closes itself, lowering the flag.
  EXPECT_TRUE(g_isDownloadStopped.load());
  EXPECT_EQ(WindowsOf("myAbout").size(), 1u);
  EXPECT_TRUE(WindowsOf("myStopDownload").empty());
  EXPECT_FALSE(g_isStopDownloadWinOpen.load());
  // Reset so later cases start with no stopped download.
  g_isDownloadStopped = false;
}

TEST_F(UpdateWindowsTest, ClientUpdatePicturesFromSendingToError) {
  Open("myApp://myInstall");
  auto* view = Find<InstallingClientView>("myInstall");
  ASSERT_NE(view, nullptr);
  // Opening the window starts one install on the hub.
  EXPECT_EQ(hub.installs, 1);
  hub.SetProgress(0.5);
  view->Tick();
  Spin(20);
  EXPECT_FALSE(view->blueButton->isVisible());
  QImage sending = Picture(view, "client-update-sending.png", QSize(600, 155));
  // Half of the bar in blue is more than 1000 exact pixels.
  EXPECT_GT(CountOf(sending, kBlue), 200 * 5);
  // An "Error" state turns the title to failure and shows the OK button.
  hub.ReportState("Error");
  Spin(30);
  view->Tick();
  EXPECT_TRUE(view->blueButton->isVisible());
  EXPECT_EQ(view->title->text(), "Unable to update");
  Picture(view, "client-update-error.png", QSize(600, 155));
  // A second route while the window is open opens nothing and installs nothing more.
  app->Route("myApp://myInstall");
  Spin(20);
  EXPECT_EQ(hub.installs, 1);
}

TEST_F(UpdateWindowsTest, LogExportPicturesWaitingAndDone) {
  // HOME is overwritten process-wide before LogsFolder() is called, and the log file is written
  // under it.
  setenv("HOME", dir.Path().c_str(), 1);
  std::filesystem::create_directories(LogsFolder() / "HubLog");
  std::ofstream(LogsFolder() / "HubLog/hub.log") << "line\n";
  Open("myApp://mySaveLog");
  auto* view = Find<SaveLogView>("mySaveLog");
  ASSERT_NE(view, nullptr);
  Picture(view, "log-export-start.png", QSize(600, 139));
  view->Tick();
  Spin(20);
  // No client connected yet, so the window waits for the device.
  EXPECT_EQ(view->title->text(), "Wait device...");
  Picture(view, "log-export-waiting.png", QSize(600, 139));
  // With ClientConnectType 4 the next Tick starts one collection on the hub.
  store->Set("ClientConnectType", 4);
  view->Tick();
  ASSERT_EQ(hub.collects.size(), 1u);
  hub.ReportUpload(1.0);
  Spin(20);
  // Writes the headset's archive into the folder given as the collection's second element.
  std::ofstream(std::filesystem::path(hub.collects[0].second) / "ULMODeskHmdLog.zip") << "headset";
  view->Tick();
  Spin(20);
  EXPECT_EQ(view->title->text(), "Collect log successful");
  // The description carries a Markdown link labelled Discord.
  EXPECT_NE(view->description->text().indexOf("[Discord]("), -1);
  Picture(view, "log-export-done.png", QSize(600, 139));
  // Success ends with one opener call: xdg-open with a single argument.
  ASSERT_FALSE(argvs.empty());
  EXPECT_EQ(argvs.back()[0], "xdg-open");
  EXPECT_EQ(argvs.back().size(), 2);
}

}  // namespace
}  // namespace ulmo::test
