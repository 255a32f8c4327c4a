#pragma once

// Replaces the global operator new and delete so that a test can read how much heap is live and
// the most there was. Include it in exactly one source file of a test binary of its own.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ulmo::test {

inline std::atomic<std::int64_t> g_live{0};
inline std::atomic<std::int64_t> g_peak{0};

inline void* CountedAllocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  auto usable = static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t now = g_live.fetch_add(usable) + usable;
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

inline void CountedFree(void* p) {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace ulmo::test

void* operator new(std::size_t size) { return ulmo::test::CountedAllocate(size); }
void* operator new[](std::size_t size) { return ulmo::test::CountedAllocate(size); }
void operator delete(void* p) noexcept { ulmo::test::CountedFree(p); }
void operator delete[](void* p) noexcept { ulmo::test::CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { ulmo::test::CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { ulmo::test::CountedFree(p); }
