#include "platform/display/linux/DisplayInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace ulmo {

std::string DisplayInstanceLock::FileName(const std::string& displayName) {
  // ":0" and ":0.0" are one display: the screen number after the last colon's dot is dropped.
  std::string display = displayName;
  if (auto colon = display.rfind(':'); colon != std::string::npos) {
    if (auto dot = display.find('.', colon); dot != std::string::npos) display.erase(dot);
  }
  std::string name = "ulmo-hub-display-";
  for (char c : display) {
    const auto u = static_cast<unsigned char>(c);
    name += std::isalnum(u) || c == '-' || c == '_' ? c : '_';
  }
  return name + ".lock";
}

std::filesystem::path DisplayInstanceLock::DefaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return runtime;
  return std::filesystem::temp_directory_path();
}

std::unique_ptr<DisplayInstanceLock> DisplayInstanceLock::Acquire(const std::string& displayName,
                                                                  const std::filesystem::path& folder) {
  // Never followed through a link: in a shared temporary folder the name may be someone else's.
  const auto path = folder / FileName(displayName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<DisplayInstanceLock>(new DisplayInstanceLock(fd));
}

DisplayInstanceLock::~DisplayInstanceLock() { ::close(m_fd); }

}  // namespace ulmo
