#include "foundation/runtime/FreedMemory.h"

#include <malloc.h>

namespace ulmo {

void KeepFreedMemoryBounded() {
#if defined(__GLIBC__)
  // Blocks of a mebibyte and more (every picture and encoder frame at any stream size) get their
  // own mapping, which goes back at free. Setting it fixes the thresholds, so the allocator no
  // longer raises them.
  constexpr int kOwnMapping = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kOwnMapping);
  // An arena gives back what lies free at its end beyond this, rather than keeping it: the
  // allocator's own ratio of twice the mapping threshold, so a block freed and taken again frame
  // after frame is not handed back and faulted in each time.
  mallopt(M_TRIM_THRESHOLD, 2 * kOwnMapping);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ulmo
