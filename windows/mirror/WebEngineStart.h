#pragma once

#include <optional>
#include <string>

namespace ulmo {

// What the web engine's process start looks at before the mirror window makes its first view.
struct WebEngineEnvironment {
  bool runningAsRoot = false;
  // QTWEBENGINE_DISABLE_SANDBOX and QTWEBENGINE_CHROMIUM_FLAGS; none when unset.
  std::optional<std::string> disableSandbox;
  std::optional<std::string> chromiumFlags;

  static WebEngineEnvironment OfThisProcess();
};

// Why the web view cannot start here, as the window shows it; none when it can. As root the
// engine's sandbox cannot start, and the engine then ends the whole process instead of failing
// the view, so this must be known before any view is made.
std::optional<std::string> WebEngineStartProblem(const WebEngineEnvironment& environment);

// The message shown, and logged once, when the engine's page process fails after it started.
std::string WebEngineFailedText();

}  // namespace ulmo
