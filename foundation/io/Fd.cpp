/*
 * Writes a whole buffer to a descriptor, looping until every byte is written or a real error
 * occurs.
 */
#include "foundation/io/Fd.h"

#include <unistd.h>

#include <cerrno>

namespace ulmo {

bool WriteFully(int fd, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so it is simply retried.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return ok;
}

}  // namespace ulmo
