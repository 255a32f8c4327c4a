/*
 * Drives the client-update window: StartInstall registers a state callback with the hub and starts
 * an install at most once across the process, OnInstallState turns the hub's texts into window
 * texts on the main queue, and OnTimerTick polls the hub's send progress. The State is shared
 * through shared_ptr, so callbacks running after the flow is gone still have it.
 * g_clientInstallRunning blocks another install until a final state or ResetState clears it.
 */
#include "windows/install/InstallClientFlow.h"

#include <iostream>
#include <sstream>

#include "foundation/settings/SettingsStore.h"

namespace ulmo {

namespace {

// Process-wide: two flows share one running install.
std::atomic<bool> g_clientInstallRunning{false};

// Only these two texts end an install.
bool IsFinal(const std::string& state) { return state == "Install success" || state == "Error"; }

void Print(const std::function<void(const std::string&)>& print, const std::string& line) {
  if (print) {
    print(line);
  } else {
    std::cout << line << std::endl;
  }
}

std::string WaitingTextFor(const std::string& version) {
  return "ULMO Desk is being updated to version " + version + ". Please wait.";
}

}  // namespace

bool StartClientInstallOnce(HubTransfers& hub) {
  // exchange returns the previous value: true means an install already runs, so none is started.
  if (g_clientInstallRunning.exchange(true)) return false;
  hub.InstallApk();
  return true;
}

void EndClientInstall() { g_clientInstallRunning = false; }

InstallClientFlow::InstallClientFlow(Dependencies deps) : m_deps(std::move(deps)) {
  m_state->txtDescription = WaitingText();
}

std::string InstallClientFlow::WaitingText() const {
  return WaitingTextFor(m_deps.packageVersion ? m_deps.packageVersion() : std::string());
}

void InstallClientFlow::StartInstall() {
  Dependencies deps = m_deps;
  std::shared_ptr<State> state = m_state;
  // The callback holds copies of the dependencies and the State, not this, so it stays usable
  // after the flow is destroyed.
  m_deps.hub->SetInstallClientStateCallback(
      [deps, state](const std::string& text) { OnInstallState(deps, state, text); });
  StartClientInstallOnce(*m_deps.hub);
}

void InstallClientFlow::OnInstallState(const Dependencies& deps, const std::shared_ptr<State>& state,
                                       const std::string& text) {
  Print(deps.print, "current state: " + text);
  std::string version = deps.packageVersion ? deps.packageVersion() : std::string();
  // Cleared before queueing, so a new install can start before the window has updated.
  if (IsFinal(text)) EndClientInstall();
  if (text == "Install success" && deps.openSuite) {
    // Written here, not through the window: it must happen also after the window has closed.
    if (auto suite = deps.openSuite()) suite->Set("InstallClientSuccess", version);
  }
  deps.mainQueue->async([state, text, version] {
    state->installState = text;
    if (text == "Install success") {
      state->txtButton = "OK";
      state->txtTitle = "Update successful";
      state->txtDescription = "The version has already been updated to " + version + ".";
    } else if (text == "Error") {
      state->txtButton = "OK";
      state->txtTitle = "Unable to update";
      state->txtDescription = "ULMO Desk couldn't be updated. Please check your network environment and try again.";
    }
    if (state->onChange) state->onChange();
  });
}

bool InstallClientFlow::OnTimerTick() {
  State& state = *m_state;
  if (!state.timerRunning) return false;
  // Before the first send the hub gives none, shown as 0.
  state.progress = m_deps.hub->DownloadProgress().value_or(0.0);
  std::ostringstream line;
  line << "Install client progress: " << state.progress;
  Print(m_deps.print, line.str());
  // From 1 on the timer stops for good and the tick returns false.
  if (state.progress >= 1) {
    state.timerRunning = false;
    // A result already shown stays; the title only follows the sending while none came.
    if (!IsFinal(state.installState)) state.txtTitle = "Installinging software...";
  } else if (!IsFinal(state.installState)) {
    state.txtTitle = "Updating software...";
    state.txtDescription = WaitingText();
  }
  if (state.onChange) state.onChange();
  return state.timerRunning;
}

void InstallClientFlow::ResetState() {
  State& state = *m_state;
  state.progress = 0;
  state.installState.clear();
  state.txtTitle = "Updating software...";
  state.txtDescription = WaitingText();
  state.timerRunning = false;
  // Also clears the process-wide flag, so the next StartInstall can start an install.
  EndClientInstall();
  if (state.onChange) state.onChange();
}

bool InstallClientFlow::ButtonShown() const { return IsFinal(m_state->installState); }

}  // namespace ulmo
