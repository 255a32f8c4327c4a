/*
 * Turns a display name into a lock file name and takes a FileLock on that file in the given
 * folder; Acquire yields nothing when FileLock::Acquire does.
 */
#include "platform/display/linux/DisplayInstanceLock.h"

#include <cctype>

#include "foundation/paths/Paths.h"

namespace ulmo {

std::string DisplayInstanceLock::FileName(const std::string& displayName) {
  // ":0" and ":0.0" are one display: the screen number after the last colon's dot is dropped.
  std::string display = displayName;
  // Only a dot after the last colon is cut: "host:1.0" becomes "ulmo-hub-display-host_1.lock",
  // while dots before the colon turn into '_'.
  if (auto colon = display.rfind(':'); colon != std::string::npos) {
    if (auto dot = display.find('.', colon); dot != std::string::npos) display.erase(dot);
  }
  std::string name = "ulmo-hub-display-";
  for (char c : display) {
    const auto u = static_cast<unsigned char>(c);
    // The cast keeps std::isalnum defined for bytes above 127.
    name += std::isalnum(u) || c == '-' || c == '_' ? c : '_';
  }
  return name + ".lock";
}

std::filesystem::path DisplayInstanceLock::DefaultFolder() { return RuntimeFolder(); }

std::unique_ptr<DisplayInstanceLock> DisplayInstanceLock::Acquire(const std::string& displayName,
                                                                  const std::filesystem::path& folder) {
  auto lock = FileLock::Acquire(folder / FileName(displayName));
  if (!lock) return nullptr;
  return std::unique_ptr<DisplayInstanceLock>(new DisplayInstanceLock(std::move(lock)));
}

}  // namespace ulmo
