#include "windows/mirror/WebEngineStart.h"

#include <cstdlib>

#include <unistd.h>

namespace ulmo {

namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// An installed program has no scripts folder: the hint names what to set, not how this tree starts it.
constexpr const char* kHint =
    " To mirror as root (in a container, say), start ULMO Hub with QTWEBENGINE_DISABLE_SANDBOX=1 set in its "
    "environment.";

}  // namespace

WebEngineEnvironment WebEngineEnvironment::OfThisProcess() {
  WebEngineEnvironment environment;
  environment.runningAsRoot = geteuid() == 0;
  environment.disableSandbox = Variable("QTWEBENGINE_DISABLE_SANDBOX");
  environment.chromiumFlags = Variable("QTWEBENGINE_CHROMIUM_FLAGS");
  return environment;
}

std::optional<std::string> WebEngineStartProblem(const WebEngineEnvironment& environment) {
  if (!environment.runningAsRoot) return std::nullopt;
  // The engine switches its sandbox off for the variable whatever its value.
  if (environment.disableSandbox) return std::nullopt;
  if (environment.chromiumFlags && environment.chromiumFlags->find("--no-sandbox") != std::string::npos) {
    return std::nullopt;
  }
  return std::string("The mirror view cannot start: ULMO Hub runs as root, where the web view's sandbox cannot "
                     "start.") +
         kHint;
}

std::string WebEngineFailedText() {
  return std::string("The mirror view stopped: its web engine could not run.") + kHint;
}

}  // namespace ulmo
