#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ulmo {

class MicrophoneProtocol;
class SettingsStore;

// The application's window list as the launch handler uses it: the launch window is the one the
// application opened first, held by the application itself rather than found by position.
class LaunchWindow {
 public:
  virtual ~LaunchWindow() = default;
  virtual bool Exists() = 0;
  virtual void HideCloseAndMiniaturiseButtons() = 0;
  // Makes it the key window, brings it to the front and closes it.
  virtual void Close() = 0;
};

// The launch and terminate handlers.
class AppDelegate {
 public:
  struct Dependencies {
    // The shared settings' store; none: the launch handler does nothing.
    std::shared_ptr<SettingsStore> settings;
    LaunchWindow* launchWindow = nullptr;
    // OpenAppWindow when none.
    std::function<void(const std::string&)> openRoute;
    // The streaming service's microphone module, without creating the service; the process-wide
    // service's when none.
    std::function<std::shared_ptr<MicrophoneProtocol>()> existingMicrophone;
  };

  explicit AppDelegate(Dependencies deps);

  void applicationDidFinishLaunching();
  // Runs its work once however often it is called (the quit path and a signal may both arrive).
  void applicationWillTerminate();

 private:
  Dependencies m_deps;
  bool m_terminated = false;
};

}  // namespace ulmo
