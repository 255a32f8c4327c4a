/*
 * Works out the user's folders from environment variables, falling back to places below the home
 * folder. HomeFolder is the root for the state and config fallbacks and for Downloads, and
 * ConfigFolder in turn points DownloadsFolder at the user-dirs file. ResourceFolder and
 * ProcessName both read the /proc/self/exe link to find the running executable. Every function
 * only computes a path; none creates or checks a folder, except that ResourceFolder tests whether
 * a directory exists.
 */
#include "foundation/paths/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace ulmo {

namespace {

// The base-directory convention ignores relative values, so a stray "XDG_..=foo" cannot scatter
// files below the working directory.
std::filesystem::path XdgOr(const char* variable, const char* fallbackBelowHome) {
  const char* value = std::getenv(variable);
  // Only an absolute value counts; an unset, empty or relative one falls back below home, e.g.
  // XDG_STATE_HOME unset with HOME=/home/a gives /home/a/.local/state.
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  return HomeFolder() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Unlike XdgOr, any non-empty value is taken here, relative ones included.
  if (runtime != nullptr && runtime[0] != '\0') return runtime;
  return std::filesystem::temp_directory_path();
}

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  // sysconf gives -1 when it knows no limit, so 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return std::filesystem::path(result->pw_dir);
  }
  // Reached when HOME is unset or empty and the password database gives no entry for this user.
  return std::filesystem::path("/tmp");
}

std::filesystem::path LibraryFolder() { return XdgOr("XDG_STATE_HOME", ".local/state"); }

// E.g. state home /home/a/.local/state and executable hub give /home/a/.local/state/Logs/hub.
std::filesystem::path LogsFolder() { return LibraryFolder() / "Logs" / ProcessName(); }

std::filesystem::path ConfigFolder() { return XdgOr("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path ResourceFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link there is no executable to search beside, so the installed location is
  // assumed.
  if (ec) return std::filesystem::path("/usr/share/ulmo-hub");
  auto beside = exe.parent_path() / "resources";
  // An error while testing counts as no directory and falls through to the installed layout.
  if (std::filesystem::is_directory(beside, ec)) return beside;
  // E.g. /usr/bin/hub gives /usr/share/ulmo-hub.
  return exe.parent_path().parent_path() / "share" / "ulmo-hub";
}

// Reads XDG_DOWNLOAD_DIR="$HOME/..." from the user-dirs file, as xdg-user-dir does, without
// starting a process. A value that is not absolute after $HOME is expanded, or that names the
// home folder itself (the tool's answer for "not configured"), is not taken.
std::filesystem::path DownloadsFolder() {
  const auto home = HomeFolder();
  std::ifstream in(ConfigFolder() / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    // rfind at position 0 is a prefix test, so indented or commented lines are skipped; a rejected
    // value lets a later line be tried.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // Only one pair of surrounding quotes is stripped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // substr(5) drops the five characters of "$HOME", so "$HOME/Dl" with home /home/a becomes
    // /home/a/Dl.
    if (value.rfind("$HOME", 0) == 0) value = home.string() + value.substr(5);
    std::filesystem::path path(value);
    if (path.is_absolute() && path.lexically_normal() != home.lexically_normal() &&
        path.lexically_normal() != (home / "").lexically_normal()) {
      return path;
    }
  }
  // Also reached when the user-dirs file is missing or unreadable.
  return home / "Downloads";
}

std::string ProcessName() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The link gives the full file name; the fallback is the C library's short invocation name, or
  // empty.
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

}  // namespace ulmo
