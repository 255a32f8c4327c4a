// The web mirror window on Qt WebEngine, on the test X display (xcb): opened and closed by its route with the hub
// server's 16/116 relay on a fake channel, showing a page of a local server on 127.0.0.1. Each
// case starts a browser, so the cases are few and each covers a whole road.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QScreen>

#include <unistd.h>
#include <QWebEngineView>

#include "app/ULMOHubMacApp.h"
#include "foundation/runtime/MainQueue.h"
#include "tests/app/qt/SpinEventLoop.h"
#include "tests/hub_server/HubFixture.h"
#include "tests/support/LocalHttpServer.h"
#include "windows/mirror/ContentView.h"
#include "windows/mirror/WebView.h"
#include "windows/mirror/WebViewCoordinator.h"

namespace ulmo::test {
namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/15.6 "
    "Safari/605.1.15/ULMOHUB";

// Posts at once while the page loads (before the channel can be ready), and again once the page
// has been painted twice, so a grab taken after that second post shows it.
constexpr const char* kCastPage = R"HTML(<!doctype html>
<html><head><style>html,body{margin:0;height:100%;background:#1e90ff}</style></head>
<body><script>
window.webkit.messageHandlers.hubHandler.postMessage({"page": "cast", "ready": true});
requestAnimationFrame(function () { requestAnimationFrame(function () {
  window.webkit.messageHandlers.hubHandler.postMessage("rendered");
}); });
</script></body></html>)HTML";

constexpr int kBrowserWaitMs = 60000;
constexpr const char* kUnreachable = "The headset's mirror page could not be reached.";
constexpr const char* kRefused = "The headset answered with an address the mirror cannot open.";

class MirrorWindowTest : public HubFixture {
 protected:
  static void SetUpTestSuite() {
    if (qApp) return;
    static int argc = 1;
    static char name[] = "mirror_window_test";
    static char* argv[] = {name, nullptr};
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void SetUp() override {
    HubFixture::SetUp();
    MainQueue::Shared().Reset();
    MainQueue::Shared().Bind([](std::function<void()> work) {
      QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    });
    Start();
    LogInOverUsb();
    WebViewCoordinator::SetAlertPresenter([this](const QString& message, const QString&) {
      alerts.push_back(message.toStdString());
    });
    ULMOHubMacApp::Options options;
    options.settings = store;
    options.makeTray = false;
    options.registerRouteSink = false;
    app = std::make_unique<ULMOHubMacApp>(std::move(options));
    app->SetContentFactory("myMirror", [this](ULMOHubMacApp&) -> QWidget* { return new ContentView(*server); });
  }

  void TearDown() override {
    app.reset();
    Spin(50);
    WebViewCoordinator::SetAlertPresenter({});
    MainQueue::Shared().Unbind();
    MainQueue::Shared().Reset();
    HubFixture::TearDown();
  }

  static bool Spin(int milliseconds, const std::function<bool()>& until = {}) {
    return SpinEventLoop(milliseconds, until);
  }

  // What the X screen shows where the window lies.
  static QImage ScreenOf(QWidget* window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = window->frameGeometry().translated(-screen->geometry().topLeft());
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  }

  SceneWindow* MirrorWindow() {
    for (SceneWindow* window : app->Windows()) {
      if (window->Kind().routeWord == "myMirror") return window;
    }
    return nullptr;
  }
  ContentView* Content() {
    SceneWindow* window = MirrorWindow();
    return window ? static_cast<ContentView*>(window->Content()) : nullptr;
  }
  std::vector<std::string> Actions() {
    std::vector<std::string> actions;
    for (const auto& text : SentTexts(16)) actions.push_back(nlohmann::json::parse(text)["Action"]);
    return actions;
  }
  void Answer(const std::string& ip, std::int64_t port) {
    nlohmann::json answer{{"CmdKey", "K"}, {"Error", 0}, {"Message", "ok"}, {"IP", ip}, {"Port", port}};
    Receive(116, answer.dump(), ConnectionTypes::USB);
  }
  bool WaitForLine(const std::string& line) {
    return Spin(kBrowserWaitMs, [&] { return Logged(LogLevel::info, line); });
  }
  std::size_t Count(const std::string& fragment) {
    log->Lines();  // waits for delivery
    return log->Count(fragment);
  }
  // The window's own one-line message, when it shows one.
  std::string MessageShown() {
    QLabel* message = Content() ? Content()->problemMessage() : nullptr;
    return message && message->isVisible() ? message->text().toStdString() : std::string();
  }
  std::size_t CastRequests(const testing::LocalHttpServer& web) {
    auto targets = web.Targets();
    return static_cast<std::size_t>(std::count(targets.begin(), targets.end(), "/cast"));
  }

  std::unique_ptr<ULMOHubMacApp> app;
  std::vector<std::string> alerts;
};

testing::LocalHttpServer CastServer() {
  return testing::LocalHttpServer([](const std::string& target) {
    if (target != "/cast") return testing::HttpReply{404, "", 0, "text/plain"};
    return testing::HttpReply{200, kCastPage, 0, "text/html; charset=utf-8"};
  });
}

TEST_F(MirrorWindowTest, TheCastPagePostsToHubHandlerWithTheUserAgentAndIsPainted) {
  auto web = CastServer();
  app->Route("myApp://myMirror");
  ASSERT_TRUE(Spin(2000, [&] { return Content() && Content()->isVisible(); }));
  EXPECT_TRUE(Logged(LogLevel::info, "(ContentView) init."));
  EXPECT_EQ(Actions(), std::vector<std::string>{"Start"});
  EXPECT_FALSE(Content()->url());
  // Nothing is loaded before the headset answers: the view stays empty, with no message either.
  Spin(300);
  EXPECT_FALSE(Content()->webView()->Coordinator().loadedUrl);
  EXPECT_TRUE(Content()->webView()->Coordinator().webView->url().isEmpty());
  EXPECT_EQ(MessageShown(), "");

  const std::string cast = "http://127.0.0.1:" + std::to_string(web.Port()) + "/cast";
  Answer("127.0.0.1", web.Port());
  EXPECT_TRUE(Logged(LogLevel::info, "(ContentView) Mirror url: " + cast));
  // The post made while the page was still loading arrives too, with its body as JSON text.
  ASSERT_TRUE(WaitForLine(R"((ULMOHubManager) message: {"page":"cast","ready":true})"));
  ASSERT_TRUE(WaitForLine("(ULMOHubManager) message: rendered"));
  EXPECT_EQ(Content()->url(), std::optional<QUrl>(QString::fromStdString(cast)));
  ASSERT_EQ(CastRequests(web), 1u);
  for (const auto& agent : web.UserAgents()) EXPECT_EQ(agent, kUserAgent);

  // The page's colour fills the window on the screen itself, without a resize. The page says
  // "rendered" before the compositor has put its frame on the screen, so the screen is looked at
  // until it shows the page or a few seconds have passed (a busy machine is slow to composite; the
  // blank window never paints at all).
  QImage grab;
  int painted = 0, samples = 1;
  Spin(10000, [&] {
    grab = ScreenOf(MirrorWindow());
    if (grab.isNull()) return false;
    painted = 0;
    for (int y = 0; y < grab.height(); y += 8) {
      for (int x = 0; x < grab.width(); x += 8) {
        if (grab.pixelColor(x, y) == QColor(0x1e, 0x90, 0xff)) ++painted;
      }
    }
    samples = ((grab.width() + 7) / 8) * ((grab.height() + 7) / 8);
    return painted > samples / 2;
  });
  ASSERT_FALSE(grab.isNull());
  EXPECT_GT(painted, samples / 2) << "of " << samples << " samples";
  QDir().mkpath(QStringLiteral(ULMO_TEST_ARTEFACTS "/x11"));
  grab.save(QStringLiteral(ULMO_TEST_ARTEFACTS "/x11/mirror-window.png"));

  // The same answer again loads nothing more.
  Answer("127.0.0.1", web.Port());
  Spin(500);
  EXPECT_EQ(CastRequests(web), 1u);
  EXPECT_TRUE(alerts.empty());
}

TEST_F(MirrorWindowTest, OpenAndCloseRelayStartAndStopAndOnlyTheOpenWindowFollowsAnswers) {
  auto web = CastServer();
  app->Route("myApp://myMirror");
  ASSERT_TRUE(Spin(2000, [&] { return Content() && Content()->isVisible(); }));

  // Answers that are not a plain address and port leave the window empty, and it says why.
  for (auto [ip, port] : {std::pair<std::string, std::int64_t>{"127.1", 8080}, {"0x7f.0.0.1", 8080},
                          {"localhost", 8080}, {"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"", 0}}) {
    Answer(ip, port);
  }
  Spin(100);
  EXPECT_FALSE(Content()->url());
  EXPECT_EQ(Count("(ContentView) Mirror address refused: "), 6u);
  EXPECT_EQ(Count("(ContentView) Mirror url: "), 0u);
  EXPECT_EQ(MessageShown(), kRefused);
  EXPECT_FALSE(Content()->webView()->isVisible());

  MirrorWindow()->close();
  ASSERT_TRUE(Spin(2000, [&] { return !app->IsOpen("myMirror"); }));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"Start", "Stop"}));
  // The closed window's callback still gets the answer and shows nothing.
  Answer("127.0.0.1", web.Port());
  Spin(300);
  EXPECT_EQ(CastRequests(web), 0u);

  // Opened again: its own callback replaces the old one and its page loads.
  app->Route("myApp://myMirror");
  ASSERT_TRUE(Spin(2000, [&] { return Content() && Content()->isVisible(); }));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"Start", "Stop", "Start"}));
  // A page nobody answers for: the window's own line instead of the engine's page, and no alert.
  const std::uint16_t nobody = [] {
    testing::LocalHttpServer gone([](const std::string&) { return testing::HttpReply{}; });
    return gone.Port();
  }();
  Answer("127.0.0.1", nobody);
  ASSERT_TRUE(Spin(kBrowserWaitMs, [&] { return MessageShown() == kUnreachable; }));
  EXPECT_FALSE(Content()->webView()->isVisible());
  Spin(500);
  EXPECT_EQ(Count(std::string("(ContentView) ") + kUnreachable + " http://127.0.0.1:" + std::to_string(nobody) +
                  "/cast"),
            1u);
  // A page that breaks off after it has begun to show raises the alert.
  testing::LocalHttpServer cut([](const std::string&) {
    return testing::HttpReply{200, "<html><body>" + std::string(20000, 'x'), 0, "text/html", 100000};
  });
  Answer("127.0.0.1", cut.Port());
  ASSERT_TRUE(Spin(kBrowserWaitMs, [&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts, std::vector<std::string>{"Navigation Error"});
  EXPECT_EQ(MessageShown(), "") << "the page that began to show replaced the message";
  alerts.clear();

  Answer("127.0.0.1", web.Port());
  ASSERT_TRUE(WaitForLine("(ULMOHubManager) message: rendered"));
  EXPECT_EQ(CastRequests(web), 1u);
  MirrorWindow()->close();
  ASSERT_TRUE(Spin(2000, [&] { return !app->IsOpen("myMirror"); }));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"Start", "Stop", "Start", "Stop"}));
  EXPECT_TRUE(alerts.empty());
}

TEST_F(MirrorWindowTest, AsRootWithoutTheSandboxSwitchTheWindowSaysWhyAndTheHubKeepsRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "only root meets the engine's sandbox refusal";
  // Without the switch the engine would end this process at its first view.
  unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  for (int opening = 0; opening < 2; ++opening) {
    app->Route("myApp://myMirror");
    ASSERT_TRUE(Spin(2000, [&] { return Content() && Content()->isVisible(); }));
    EXPECT_EQ(Content()->webView(), nullptr);
    QLabel* message = Content()->problemMessage();
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isVisible());
    EXPECT_NE(message->text().indexOf("QTWEBENGINE_DISABLE_SANDBOX=1 set in its environment"), -1);
    if (opening == 0) {
      Spin(100);
      QDir().mkpath(QStringLiteral(ULMO_TEST_ARTEFACTS "/x11"));
      ScreenOf(MirrorWindow()).save(QStringLiteral(ULMO_TEST_ARTEFACTS "/x11/mirror-window-as-root.png"));
    }
    MirrorWindow()->close();
    ASSERT_TRUE(Spin(2000, [&] { return !app->IsOpen("myMirror"); }));
  }
  // Logged once; the headset is not asked for a page nothing could show.
  EXPECT_EQ(Count("(ContentView) The mirror view cannot start"), 1u);
  EXPECT_TRUE(Actions().empty());
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

}  // namespace
}  // namespace ulmo::test
