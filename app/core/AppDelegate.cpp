/*
 * Runs the launch and terminate handlers, filling in default route opening and microphone lookup
 * when none is injected. The launch handler reads "UserAgreement": when it is absent nothing
 * happens; when present, the launch window's buttons are hidden; only an exact "YES" also opens
 * the temp route, closes the launch window and opens the permission route unless "SkipPermission"
 * is set. Terminate releases the microphone engine at most once.
 */
#include "app/core/AppDelegate.h"

#include "desk_protocol/DeskModules.h"
#include "foundation/log/Log.h"
#include "foundation/settings/SettingsStore.h"
#include "foundation/shell/AppRoutes.h"
#include "streaming/ServiceCenter.h"

namespace ulmo {

AppDelegate::AppDelegate(Dependencies deps) : m_deps(std::move(deps)) {
  if (!m_deps.openRoute) m_deps.openRoute = [](const std::string& url) { OpenAppWindow(url); };
  if (!m_deps.existingMicrophone) {
    m_deps.existingMicrophone = []() -> std::shared_ptr<MicrophoneProtocol> {
      ServiceCenter* service = ServiceCenter::ExistingShared();
      // ExistingShared does not create the service; with none, no microphone is returned.
      return service ? service->MicrophoneModule() : nullptr;
    };
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  if (!m_deps.settings) return;
  auto agreement = m_deps.settings->String("UserAgreement");
  if (!agreement) return;
  WriteUlmoHubLog(LogLevel::info, "(ULMOHubManager) Read UserAgreemnt: " + *agreement + ", from shared user defaults.",
                  "");
  LaunchWindow* window = m_deps.launchWindow;
  if (window && window->Exists()) window->HideCloseAndMiniaturiseButtons();
  if (*agreement != "YES") return;
  // The temp route is opened before the launch window closes.
  m_deps.openRoute("myApp://myTemp");
  if (window && window->Exists()) window->Close();
  bool skip = m_deps.settings->Bool("SkipPermission");
  WriteUlmoHubLog(LogLevel::info,
                  std::string("(ULMOHubManager) Read SkipPermission: ") + (skip ? "true" : "false") +
                      ", from shared user defaults.",
                  "");
  if (!skip) m_deps.openRoute("myApp://myPermission");
}

void AppDelegate::applicationWillTerminate() {
  if (m_terminated) return;
  // The flag is set before the work, so a second call returns at once.
  m_terminated = true;
  if (auto microphone = m_deps.existingMicrophone()) microphone->ReleaseEngineAndRestoreInput();
}

}  // namespace ulmo
