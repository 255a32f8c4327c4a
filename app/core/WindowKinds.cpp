/*
 * Holds the fixed table of the application's fourteen window groups and answers two lookups over
 * it: FindWindowKind scans the table in order for an exact route word, and RouteWordOf cuts that
 * word out of a URL text so the two can be chained.
 */
#include "app/core/WindowKinds.h"

#include <array>
#include <cctype>

namespace ulmo {

namespace {

constexpr std::array<WindowKind, 14> kKinds{{
    {"myUserAgreement", "", "", 260, 250, true, false, false},
    {"myAbout", "AboutWindow", "Status", 610, 628, false, true, false},
    {"myMirror", "", "", 0, 0, false, true, true},
    {"myQRCode", "qrcode", "Device pairing", 0, 0, false, true, false},
    {"myUpdater", "", "", 300, 237, true, true, false},
    {"myStopDownload", "", "", 0, 0, true, true, false},
    {"myDownload", "", "Version download", 600, 153, false, true, false},
    {"myInstall", "", "Software update", 600, 155, false, true, false},
    {"mySaveLog", "", "Save log", 600, 139, false, true, false},
    {"myLicense", "", "License", 600, 516, false, true, false},
    {"myQuit", "QuitWindow", "", 260, 194, true, true, false},
    {"myPermission", "", "", 600, 577, false, true, false},
    {"myBlock", "EventBlockWindow", "", 100, 100, true, true, true},
    {"myTemp", "TempWindow", "", 100, 100, true, false, true},
}};

}  // namespace

std::span<const WindowKind> WindowKinds() { return kKinds; }

const WindowKind* FindWindowKind(std::string_view routeWord) {
  for (const auto& kind : kKinds) {
    if (kind.routeWord == routeWord) return &kind;
  }
  return nullptr;
}

std::optional<std::string> RouteWordOf(std::string_view url) {
  static constexpr std::string_view kScheme = "myapp://";
  if (url.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // Only the scheme is lowered, so kScheme must stay lower case; the word keeps its case, and
    // FindWindowKind then compares it exactly.
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view word = url.substr(kScheme.size());
  // A trailing slash is the same route.
  if (!word.empty() && word.back() == '/') word.remove_suffix(1);
  if (word.empty() || word.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  return std::string(word);
}

}  // namespace ulmo
