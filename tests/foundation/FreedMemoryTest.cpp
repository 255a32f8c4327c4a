#include "foundation/runtime/FreedMemory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ULMO_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ULMO_OWN_ALLOCATOR 1
#endif
#endif

namespace ulmo {
namespace {

constexpr std::size_t kMiB = 1 << 20;

// A block written all over, so its pages are really taken; the compiler may not drop the block
// as unused.
void* Touched(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (p) std::memset(p, 0x5a, bytes);
  asm volatile("" : : "r"(p) : "memory");
  return p;
}

class FreedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(ULMO_OWN_ALLOCATOR) || !defined(__GLIBC__)
    GTEST_SKIP() << "the heap under test is the C library's";
#endif
    KeepFreedMemoryBounded();
    // What a first stream does to the allocator: a large picture mapped and freed again. Left to
    // itself the allocator would now serve every smaller picture from an arena.
    std::free(Touched(24 * kMiB));
  }
};

// Every later stream's pictures and encoder frames still get their own mappings, from whichever
// thread they are taken, so they go back when freed.
TEST_F(FreedMemoryTest, PicturesAfterTheFirstStreamGetMappingsOfTheirOwn) {
  for (std::size_t bytes : {std::size_t{1} * kMiB, 3 * kMiB, 12 * kMiB}) {
    SCOPED_TRACE(bytes);
    std::size_t mappedWhileHeld = 0, mappedBefore = 0;
    std::thread encoder([&] {
      mappedBefore = mallinfo2().hblkhd;
      void* picture = Touched(bytes);
      mappedWhileHeld = mallinfo2().hblkhd;
      std::free(picture);
    });
    encoder.join();
    EXPECT_GE(mappedWhileHeld, mappedBefore + bytes);
  }
}

// Smaller buffers that an encoding thread takes and frees: the free end of its arena goes back,
// not kept for a stream that may never come.
TEST_F(FreedMemoryTest, AnArenaDoesNotKeepTheBuffersAFinishedThreadFreed) {
  std::size_t kept = 0;
  std::thread encoder([&] {
    std::vector<void*> buffers;
    buffers.reserve(24);  // a small block taken between them would pin the arena's end
    for (int i = 0; i < 24; ++i) buffers.push_back(Touched(512 * 1024));
    for (auto it = buffers.rbegin(); it != buffers.rend(); ++it) std::free(*it);
    kept = mallinfo2().fordblks;
  });
  encoder.join();
  // 12 MiB were freed; what the heap keeps free, over all its arenas, is a few of its pages.
  EXPECT_LT(kept, 4 * kMiB);
}

}  // namespace
}  // namespace ulmo
