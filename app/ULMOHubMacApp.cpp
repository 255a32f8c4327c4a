/*
 * Routes "myApp" URLs to window kinds, builds each window's content from a factory registered by
 * route word, and tracks the windows it opens. The constructor registers factories and, when
 * asked, hooks the process route sink through the main queue. Launch must then be called once: it
 * builds the state object, the launch adapter, the delegate, the tray and the launch window, in
 * that order, before the launch handler runs. Every window passes through OpenWindow, whose
 * destroyed hookup runs OnWindowGone to clear the single-window entry and the stop-download flag.
 * The menu bar flag follows the "UserAgreement" setting and decides whether the tray item is
 * shown.
 */
#include "app/ULMOHubMacApp.h"

#include <cstdio>

#include <QTimer>

#include "app/StatusWindows.h"
#include "app/TrayItem.h"
#include "app/core/AppConfig.h"
#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "foundation/shell/AppRoutes.h"
#include "windows/UserAgreementView.h"
#include "windows/kit/AppControl.h"

namespace ulmo {

// Set by OpenWindow and cleared by OnWindowGone for the "myStopDownload" kind; being atomic, it
// can be read without a lock.
std::atomic<bool> g_isStopDownloadWinOpen{false};

// The launch window as the delegate sees it: held by pointer from the moment it was opened.
class ULMOHubMacApp::Launch_ : public LaunchWindow {
 public:
  explicit Launch_(ULMOHubMacApp& app) : m_app(app) {}
  // QPointer nulls itself when the launch window is destroyed, so this turns false once the window
  // has closed and been deleted.
  bool Exists() override { return !m_app.m_launchWindow.isNull(); }
  void HideCloseAndMiniaturiseButtons() override {
    if (m_app.m_launchWindow) m_app.m_launchWindow->HideButtons(false);
  }
  void Close() override {
    SceneWindow* window = m_app.m_launchWindow.data();
    if (!window) return;
    // The window is shown, raised and activated before closing so that it is the key, front window
    // when it closes, as LaunchWindow::Close promises.
    window->show();
    window->raise();
    window->activateWindow();
    window->close();
  }

 private:
  // The adapter is owned by the app through m_launchAdapter, so this reference never outlives the
  // app.
  ULMOHubMacApp& m_app;
};

ULMOHubMacApp::ULMOHubMacApp(Options options) : m_options(std::move(options)) {
  // Without a store in the options, the application's shared user-default store is used.
  m_settings = m_options.settings ? m_options.settings : SystemSettings::shared().m_userDefault;
  // The state object reads the same store as the app unless the options gave it its own.
  if (!m_options.manager.settings) m_options.manager.settings = m_settings;
  // Addresses are read each time the window opens, so a changed setting applies to the next
  // agreement window; empty addresses are passed on as they are.
  SetContentFactory("myUserAgreement", [](ULMOHubMacApp& app) -> QWidget* {
    AppAddresses addresses = ReadAppAddresses(app.Settings());
    return new UserAgreementView(kAppGroupSuite, QString::fromStdString(addresses.eula),
                                 QString::fromStdString(addresses.privacyPolicy));
  });
  // SetContentFactory overwrites by route word, so a factory registered later for the same word
  // replaces an earlier one.
  RegisterStatusWindows(*this, DefaultWindowServices(m_settings));
  if (m_options.registerRouteSink) {
    // Routes may come from any thread; the windows open on the main thread, in order.
    QPointer<ULMOHubMacApp> self(this);
    // If the app is destroyed before the queued work runs, the QPointer is null and the route is
    // dropped.
    SetAppRouteSink([self](const std::string& url) {
      MainQueue::Shared().async([self, url] {
        if (self) self->Route(url);
      });
    });
  }
}

ULMOHubMacApp::~ULMOHubMacApp() {
  // Clearing the sink stops new routes from reaching this object; routes already queued are
  // stopped by the QPointer check.
  if (m_options.registerRouteSink) SetAppRouteSink({});
  // The tray is reset before the manager because it was given the manager's raw pointer.
  m_tray.reset();
  for (auto& window : m_windows) {
    if (window) {
      // Disconnecting first keeps the destroyed signal from calling OnWindowGone on an app that is
      // being torn down.
      window->disconnect(this);
      delete window.data();
    }
  }
  m_delegate.reset();
  m_manager.reset();
}

void ULMOHubMacApp::Launch() {
  // The adapter must exist before the delegate, which keeps only its raw pointer, and the manager
  // before the tray, which is handed it.
  m_manager = std::make_unique<ULMOHubManager>(m_options.manager);
  m_launchAdapter = std::make_unique<Launch_>(*this);
  AppDelegate::Dependencies delegate;
  delegate.settings = m_settings;
  delegate.launchWindow = m_launchAdapter.get();
  m_delegate = std::make_unique<AppDelegate>(std::move(delegate));
  if (m_options.makeTray) m_tray = std::make_unique<TrayItem>(m_manager.get(), m_settings.get());
  // The first window kind is opened as the launch window; m_launchWindow keeps it so the adapter
  // can find it without searching the window list.
  m_launchWindow = OpenWindow(WindowKinds()[0]);
  // Runs last, so the launch window already exists when the handler hides its buttons or closes
  // it.
  m_delegate->applicationDidFinishLaunching();
}

void ULMOHubMacApp::SetContentFactory(const std::string& routeWord, ContentFactory factory) {
  m_factories[routeWord] = std::move(factory);
}

void ULMOHubMacApp::Route(const std::string& url) {
  auto word = RouteWordOf(url);
  // No route word means the URL is not an app route; text that is not a URL is dropped silently.
  if (!word) {
    // Not one of ours: the desktop opens it, as the workspace would.
    if (IsUrlText(url)) AppControl::OpenUrl(QString::fromStdString(url));
    return;
  }
  const WindowKind* kind = FindWindowKind(*word);
  if (!kind) {
    WriteUlmoHubLog(LogLevel::warning, "No window answers the route " + url, "");
    return;
  }
  // A second route to a kind that keeps itself single opens nothing; the existing window is raised
  // only if it is visible.
  if (kind->keepsSingle && IsOpen(*word)) {
    if (auto window = m_single[*word]; window && window->isVisible()) window->raise();
    return;
  }
  OpenWindow(*kind);
}

bool ULMOHubMacApp::IsOpen(const std::string& routeWord) const {
  auto it = m_single.find(routeWord);
  return it != m_single.end() && !it->second.isNull();
}

std::vector<SceneWindow*> ULMOHubMacApp::Windows() const {
  std::vector<SceneWindow*> windows;
  for (const auto& window : m_windows) {
    if (window) windows.push_back(window.data());
  }
  return windows;
}

void ULMOHubMacApp::SetShowMenuBar(bool show) {
  // Repeating the current value returns early, because each insertion of the tray item asks the
  // update service again.
  if (m_isShowMenuBar == show) return;
  m_isShowMenuBar = show;
  if (m_tray) m_tray->SetShown(show);
}

SceneWindow* ULMOHubMacApp::OpenWindow(const WindowKind& kind) {
  const std::string word(kind.routeWord);
  QWidget* content = nullptr;
  // An empty factory or one returning null gets a bare QWidget as placeholder.
  if (auto it = m_factories.find(word); it != m_factories.end() && it->second) content = it->second(*this);
  if (!content) content = new QWidget();
  auto* window = new SceneWindow(kind, content, m_nextSerial++);
  // The flag lives as long as the window: set now, cleared when it is destroyed.
  if (kind.keepsSingle) m_single[word] = window;
  if (word == "myStopDownload") g_isStopDownloadWinOpen = true;
  // Destroyed entries are pruned before appending, so the list holds only live windows plus the
  // new one.
  std::erase_if(m_windows, [](const QPointer<SceneWindow>& w) { return w.isNull(); });
  m_windows.emplace_back(window);
  // The route word is captured by value because the kind reference may not outlive the window.
  connect(window, &QObject::destroyed, this, [this, word] { OnWindowGone(word); });

  // Temp and block windows are not shown here; their handlers hide them instead.
  if (word == "myTemp") {
    OnTempAppear();
  } else if (word == "myBlock") {
    OnEventBlockAppear();
  } else {
    // Without a window manager every window would open at the origin, over the menu window.
    window->CentreOnMainDisplay();
    window->show();
    window->raise();
    window->activateWindow();
  }
  return window;
}

void ULMOHubMacApp::OnWindowGone(const std::string& routeWord) {
  // A kind that keeps itself single had only this window.
  m_single.erase(routeWord);
  if (routeWord == "myStopDownload") g_isStopDownloadWinOpen = false;
  // Closing the agreement window re-reads the agreement, so accepting it turns the menu bar on.
  if (routeWord == "myUserAgreement") UpdateShowMenuBarFromAgreement();
  if (routeWord == "myTemp") std::puts("temp closed");
}

void ULMOHubMacApp::UpdateShowMenuBarFromAgreement() {
  // With no store or no agreement value, the flag stays as it is.
  if (!m_settings) return;
  auto agreement = m_settings->String("UserAgreement");
  if (!agreement) return;
  SetShowMenuBar(*agreement == "YES");
}

void ULMOHubMacApp::OnTempAppear() {
  std::puts("temp appear");
  // Windows() returns a copy, so closing a window during the loop does not disturb the iteration.
  for (SceneWindow* window : Windows()) {
    if (!window->Identifier().contains(QStringLiteral("TempWindow"))) continue;
    window->MakeInvisible();
    if (!m_settings) continue;
    auto agreement = m_settings->String("UserAgreement");
    // Without an agreement value, the temp window stays hidden but is not closed.
    if (!agreement) continue;
    SetShowMenuBar(*agreement == "YES");
    QPointer<SceneWindow> guarded(window);
    // The close is deferred to a later turn of the event loop, so it happens after OpenWindow has
    // returned the window; the QPointer skips a window already gone.
    QTimer::singleShot(0, this, [guarded] {
      if (guarded) guarded->close();
    });
  }
}

void ULMOHubMacApp::OnEventBlockAppear() {
  for (SceneWindow* window : Windows()) {
    // Block windows are made invisible but left open.
    if (window->Identifier().contains(QStringLiteral("EventBlockWindow"))) window->MakeInvisible();
  }
  UpdateShowMenuBarFromAgreement();
}

}  // namespace ulmo
