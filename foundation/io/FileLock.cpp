/*
 * Takes an exclusive flock on a file and keeps the descriptor open for as long as the lock is
 * held.
 */
#include "foundation/io/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ulmo {

std::unique_ptr<FileLock> FileLock::Acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // LOCK_NB makes a held lock fail at once instead of waiting, and the descriptor is closed before
  // giving up.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(m_fd); }

}  // namespace ulmo
