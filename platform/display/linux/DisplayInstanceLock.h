#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/io/FileLock.h"

namespace ulmo {

// Tells whether another running instance of the program serves the same X display: each instance
// holds an advisory lock on a file named after the display in the user's runtime folder for as long
// as it runs. The system drops the lock with the process however it ends, so a killed instance
// leaves no stale claim behind.
class DisplayInstanceLock {
 public:
  // The lock for the display (":0", "host:1.0"; the screen number is no part of it) taken in the
  // folder; none while another process holds it or the file cannot be opened.
  static std::unique_ptr<DisplayInstanceLock> Acquire(const std::string& displayName,
                                                      const std::filesystem::path& folder);
  // The user's runtime folder ($XDG_RUNTIME_DIR), else the system's temporary folder.
  static std::filesystem::path DefaultFolder();
  // The lock file's name for the display: only letters, digits, '-' and '_' from the display name.
  static std::string FileName(const std::string& displayName);

  DisplayInstanceLock(const DisplayInstanceLock&) = delete;
  DisplayInstanceLock& operator=(const DisplayInstanceLock&) = delete;

 private:
  explicit DisplayInstanceLock(std::unique_ptr<FileLock> lock) : m_lock(std::move(lock)) {}
  std::unique_ptr<FileLock> m_lock;
};

}  // namespace ulmo
