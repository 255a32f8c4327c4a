#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "foundation/runtime/Executor.h"
#include "windows/hub/HubTransfers.h"

namespace ulmo {

class SettingsStore;

// Starts a headset-client installation unless one is already under way; the status window and the
// client-update window each ask for one, and one user action must install once. True when started.
bool StartClientInstallOnce(HubTransfers& hub);
// The installation reached its end (or its window closed): the next request starts a new one.
void EndClientInstall();

// What the client-update window does, without its widgets. Its state sits in a shared block so the
// hub server's callback, which outlives the window, never reaches freed memory; state changes from
// the callback go to the main queue, the settings write happens in the callback itself.
class InstallClientFlow {
 public:
  struct Dependencies {
    HubTransfers* hub = nullptr;
    Executor* mainQueue = nullptr;
    // g_packageClientVersion, read whenever a text is built.
    std::function<std::string()> packageVersion;
    // The shared settings suite "InstallClientSuccess" is written to; null: nothing is stored.
    std::function<std::shared_ptr<SettingsStore>()> openSuite;
    std::function<void(const std::string&)> print;
  };

  struct State {
    std::string txtButton = "OK";
    std::string txtTitle = "Updating software...";
    std::string txtDescription;
    double progress = 0;
    std::string installState;
    bool timerRunning = true;
    std::function<void()> onChange;
  };

  explicit InstallClientFlow(Dependencies deps);

  void StartInstall();
  // False once the timer has stopped for good.
  bool OnTimerTick();
  void ResetState();
  bool ButtonShown() const;

  State& state() { return *m_state; }

 private:
  static void OnInstallState(const Dependencies& deps, const std::shared_ptr<State>& state, const std::string& text);
  std::string WaitingText() const;

  Dependencies m_deps;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace ulmo
