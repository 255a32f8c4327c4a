#pragma once

#include <poll.h>
#include <unistd.h>

namespace ulmo::bench {

// Waits (at most 30 s) for the animator's byte saying its motion is on the screen, then closes the
// pipe's reading end. The animator paints its frames first, which takes longer than any fixed pause
// on a busy machine; a measurement begun before would start on a still screen.
inline bool WaitForAnimator(int readFd) {
  pollfd p{readFd, POLLIN, 0};
  char byte = 0;
  const bool ready = poll(&p, 1, 30000) == 1 && read(readFd, &byte, 1) == 1;
  close(readFd);
  return ready;
}

}  // namespace ulmo::bench
