#include "foundation/paths/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ulmo {

namespace {

// The base-directory convention ignores relative values, so a stray "XDG_..=foo" cannot scatter
// files below the working directory.
std::filesystem::path XdgOr(const char* variable, const char* fallbackBelowHome) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  return HomeFolder() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return std::filesystem::path(result->pw_dir);
  }
  return std::filesystem::path("/tmp");
}

std::filesystem::path LibraryFolder() { return XdgOr("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path LogsFolder() { return LibraryFolder() / "Logs" / ProcessName(); }

std::filesystem::path ConfigFolder() { return XdgOr("XDG_CONFIG_HOME", ".config"); }

std::string ProcessName() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

}  // namespace ulmo
