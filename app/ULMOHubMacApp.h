#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "app/SceneWindow.h"
#include "app/core/AppDelegate.h"
#include "app/core/ULMOHubManager.h"
#include "app/core/WindowKinds.h"

namespace ulmo {

class TrayItem;

// True exactly while the stop-download confirmation exists; the download window reads it.
extern std::atomic<bool> g_isStopDownloadWinOpen;

// The application: its window groups, the router of "myApp" routes, the state object, the
// delegate and the tray item. Main thread only; routes from other threads arrive through the main
// queue.
class ULMOHubMacApp : public QObject {
 public:
  // Makes a window's content; the app is passed so contents can reach the state object.
  using ContentFactory = std::function<QWidget*(ULMOHubMacApp&)>;

  struct Options {
    // The shared settings' store; the application's suite when none.
    std::shared_ptr<SettingsStore> settings;
    ULMOHubManager::Dependencies manager;
    // Whether routes are taken from OpenAppWindow (the program) or only through Route() (tests
    // that run several instances one after another may leave it on too).
    bool registerRouteSink = true;
    // Whether a tray item is made (tests of the windows alone leave it off).
    bool makeTray = true;
  };

  explicit ULMOHubMacApp(Options options);
  ~ULMOHubMacApp() override;

  // Builds the scenes: the state object, the delegate, the launch window and the tray; then runs
  // the launch handler.
  void Launch();

  // The route rule for one URL text (main thread).
  void Route(const std::string& url);
  // Replaces the content of a window kind; every kind starts with an empty placeholder.
  void SetContentFactory(const std::string& routeWord, ContentFactory factory);

  bool IsOpen(const std::string& routeWord) const;
  // Existing windows in the order they were made.
  std::vector<SceneWindow*> Windows() const;
  SceneWindow* LaunchWindowForTesting() const { return m_launchWindow.data(); }

  bool isShowMenuBar() const { return m_isShowMenuBar; }
  void SetShowMenuBar(bool show);
  ULMOHubManager* currentULMOHubManager() const { return m_manager.get(); }
  AppDelegate* appDelegate() const { return m_delegate.get(); }
  TrayItem* Tray() const { return m_tray.get(); }
  SettingsStore* Settings() const { return m_settings.get(); }

 private:
  class Launch_;
  SceneWindow* OpenWindow(const WindowKind& kind);
  void OnWindowGone(const std::string& routeWord);
  void UpdateShowMenuBarFromAgreement();
  void OnTempAppear();
  void OnEventBlockAppear();

  Options m_options;
  std::shared_ptr<SettingsStore> m_settings;
  std::map<std::string, ContentFactory> m_factories;
  // One entry per open window of a kind that keeps itself single.
  std::map<std::string, QPointer<SceneWindow>> m_single;
  std::vector<QPointer<SceneWindow>> m_windows;
  QPointer<SceneWindow> m_launchWindow;
  std::uint64_t m_nextSerial = 1;
  bool m_isShowMenuBar = false;

  std::unique_ptr<ULMOHubManager> m_manager;
  std::unique_ptr<LaunchWindow> m_launchAdapter;
  std::unique_ptr<AppDelegate> m_delegate;
  std::unique_ptr<TrayItem> m_tray;
};

}  // namespace ulmo
