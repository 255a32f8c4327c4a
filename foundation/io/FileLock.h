#pragma once

#include <filesystem>
#include <memory>

namespace ulmo {

// An advisory lock on a file, held for as long as the object lives. The system drops it with the
// process however that ends, so a killed holder leaves no stale claim behind.
class FileLock {
 public:
  // The lock, taking the file (made when missing, never followed through a link: in a shared
  // temporary folder the name may be someone else's); none while another process holds it or the
  // file cannot be opened.
  static std::unique_ptr<FileLock> Acquire(const std::filesystem::path& path);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : m_fd(fd) {}
  int m_fd;
};

}  // namespace ulmo
