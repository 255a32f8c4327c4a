/*
 * Reads a regular file whole through one descriptor, with the reason as text when it cannot.
 */
#include "hub_server/transfer/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ulmo {

std::optional<std::vector<std::uint8_t>> ReadRegularFile(const std::filesystem::path& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  // The check is made on the opened descriptor, so it concerns the very file that is then read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  // The size only reserves room; the loop reads until read() reports end of file, however long
  // that is.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace ulmo
