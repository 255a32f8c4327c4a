#include "foundation/runtime/FreedMemory.h"

#include <malloc.h>

namespace ulmo {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace ulmo
