/*
 * Populates the range's pages through madvise, or by touching each page when that fails.
 */
#include "foundation/runtime/Prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace ulmo {

void Prefault(void* base, std::size_t bytes) {
  if (!base || bytes == 0) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  // madvise needs a page-aligned start: page 4096, base 0x1010 and 100 bytes give start 0x1000 and
  // length 116.
  const std::uintptr_t alignedBegin = begin & ~(page - 1);
  if (madvise(reinterpret_cast<void*>(alignedBegin), begin + bytes - alignedBegin, MADV_POPULATE_WRITE) == 0) return;
  volatile auto* p = static_cast<volatile std::uint8_t*>(base);
  for (std::size_t i = 0; i < bytes; i += page) p[i] = p[i];
  // Steps from an unaligned base can miss the last page, so its final byte is touched too.
  p[bytes - 1] = p[bytes - 1];
}

}  // namespace ulmo
