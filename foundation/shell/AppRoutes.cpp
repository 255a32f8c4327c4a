/*
 * Checks that a text has a URL's shape and hands it to one process-wide route sink that the
 * application registers. The sink is guarded by a mutex and copied out before being called, so the
 * call itself runs unlocked. The fixed route functions each pass one constant URL.
 */
#include "foundation/shell/AppRoutes.h"

#include <cctype>
#include <mutex>

#include "foundation/log/Log.h"

namespace ulmo {

namespace {

std::mutex g_sinkMutex;
AppRouteSink g_sink;

// The first scheme character must be a letter; later ones may also be digits, '+', '-' or '.', so
// "myApp" passes and "1app" fails.
bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Characters a URL carries unescaped (RFC 3986 reserved and unreserved, plus the % of escapes).
bool IsUrlChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  return kAllowed.find(c) != std::string_view::npos;
}

}  // namespace

bool IsUrlText(std::string_view text) {
  auto colon = text.find(':');
  // A colon at position 0 means an empty scheme, so ":x" is rejected.
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return false;
  }
  // The scheme is checked again here along with the rest; a space anywhere rejects the text.
  for (char c : text) {
    if (!IsUrlChar(c)) return false;
  }
  return true;
}

void SetAppRouteSink(AppRouteSink sink) {
  std::lock_guard lock(g_sinkMutex);
  g_sink = std::move(sink);
}

void OpenAppWindow(std::string_view url) {
  if (!IsUrlText(url)) return;
  AppRouteSink sink;
  {
    std::lock_guard lock(g_sinkMutex);
    // The sink is copied so it runs without the lock held, and a sink that calls SetAppRouteSink
    // cannot deadlock.
    sink = g_sink;
  }
  if (!sink) {
    WriteUlmoHubLog(LogLevel::warning, "No window route handler yet, dropped " + std::string(url), "");
    return;
  }
  sink(std::string(url));
}

void OpenAboutWindow() { OpenAppWindow("myApp://myAbout"); }
void OpenUpdaterWindow() { OpenAppWindow("myApp://myUpdater"); }
void OpenDownloadWindow() { OpenAppWindow("myApp://myDownload"); }
void OpenInstallWindow() { OpenAppWindow("myApp://myInstall"); }
void OpenSaveLogWindow() { OpenAppWindow("myApp://mySaveLog"); }
void OpenPermissionWindow() { OpenAppWindow("myApp://myPermission"); }
void OpenBlockWindow() { OpenAppWindow("myApp://myBlock"); }

}  // namespace ulmo
