// One IO cycle of the loop-back device as an audio host's IO thread runs it: zero timestamp, then a
// 512-frame write mix and the read of the same frames, each between begin and end. The cycle also
// counts every operator new and malloc made while it runs: the IO path must make none.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "ulmo_audio/PlugInInterface.h"

// Declares glibc's own allocator entry points so the replacement malloc, calloc and realloc below
// can reach the real allocator instead of calling themselves.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

namespace {

// Allocations are counted only while gCounting is set. Relaxed order is enough because the total
// is read only after counting has been switched off on this same thread.
std::atomic<bool> gCounting{false};
std::atomic<std::size_t> gAllocations{0};

void Count() {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Defining malloc, calloc and realloc in the executable makes calls from the dlopen'ed library
// resolve to these too; the check before the timed loop confirms that this happens.
extern "C" void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  Count();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, std::size_t size) {
  Count();
  return __libc_realloc(pointer, size);
}
// Freeing memory is passed straight through and never counted, since only allocations break the
// rule.
extern "C" void free(void* pointer) { __libc_free(pointer); }

// A zero size is raised to 1 so that each call gets a distinct pointer. Failure throws bad_alloc,
// as the plain form of new must.
void* operator new(std::size_t size) {
  void* pointer = malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms return null on failure instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
// Every delete, sized or not, goes to free, matching news that all come from malloc.
void operator delete(void* pointer) noexcept { free(pointer); }
void operator delete[](void* pointer) noexcept { free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { free(pointer); }

namespace {

// The buffers below hold two channels, so one cycle moves 1024 floats each way.
constexpr UInt32 kFrames = 512;

// Loads the built plug-in, initialises it without a host and starts IO.
AudioServerPlugInDriverRef StartedDriver() {
  // RTLD_NOW resolves every symbol at load, so a broken build fails here with dlerror's message
  // rather than later inside the timed loop.
  void* library = dlopen(ULMO_AUDIO_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw std::runtime_error(dlerror());
  auto factory = reinterpret_cast<UlmoAudioCreateFunction>(dlsym(library, "UlmoAudioCreate"));
  CFUUIDRef type = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  void* created = factory(kCFAllocatorDefault, type);
  CFRelease(type);
  void* driver = nullptr;
  (*static_cast<AudioServerPlugInDriverInterface**>(created))
      ->QueryInterface(created, kAudioServerPlugInDriverInterfaceUUID, &driver);
  auto ref = static_cast<AudioServerPlugInDriverRef>(driver);
  (*ref)->Initialize(ref, nullptr);
  // Object 3 and client 1 are used for every IO call below; any nonzero status throws.
  if ((*ref)->StartIO(ref, 3, 1) != 0) throw std::runtime_error("IO did not start");
  return ref;
}

void BM_WriteReadCycle512Frames(benchmark::State& state) {
  // Static, so the driver is loaded and started once per process, although Google Benchmark calls
  // this function more than once.
  static const AudioServerPlugInDriverRef driver = StartedDriver();
  AudioServerPlugInDriverInterface& ops = **driver;
  std::vector<float> mix(kFrames * 2, 0.25f);
  std::vector<float> input(kFrames * 2);
  AudioServerPlugInIOCycleInfo cycle{};
  Float64 sampleTime = 0;
  Float64 zeroSampleTime = 0;
  UInt64 zeroHostTime = 0;
  UInt64 seed = 0;
  // Statuses are OR-ed together, so a failure in any iteration is still nonzero at the check after
  // the loop.
  OSStatus failures = 0;

  // The counter must see what the library allocates, or a zero below proves nothing: a query of the
  // interface makes a UUID object inside the library.
  void* queried = nullptr;
  gAllocations = 0;
  gCounting = true;
  ops.QueryInterface(driver, IUnknownUUID, &queried);
  gCounting = false;
  // Release pairs with the reference a COM-style QueryInterface hands out, and it runs outside the
  // counted window.
  ops.Release(driver);
  // If nothing was counted, the interposed allocator does not reach the library. The run is then
  // marked skipped, and Google Benchmark runs no iterations of the loop.
  if (gAllocations.load() == 0) state.SkipWithError("the counter does not see the library's allocations");

  gAllocations = 0;
  gCounting = true;
  for (auto _ : state) {
    // All three times advance by kFrames each iteration (0, 512, 1024, …), so each cycle covers
    // the next 512 frames.
    cycle.mCurrentTime.mSampleTime = sampleTime;
    cycle.mOutputTime.mSampleTime = sampleTime;
    cycle.mInputTime.mSampleTime = sampleTime;
    failures |= ops.GetZeroTimeStamp(driver, 3, 1, &zeroSampleTime, &zeroHostTime, &seed);
    failures |= ops.BeginIOOperation(driver, 3, 1, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle);
    failures |= ops.DoIOOperation(driver, 3, 8, 1, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle,
                                  mix.data(), nullptr);
    failures |= ops.EndIOOperation(driver, 3, 1, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle);
    failures |= ops.BeginIOOperation(driver, 3, 1, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle);
    failures |= ops.DoIOOperation(driver, 3, 4, 1, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle,
                                  input.data(), nullptr);
    failures |= ops.EndIOOperation(driver, 3, 1, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle);
    // Keeps the read buffer alive so the read cannot be optimised away.
    benchmark::DoNotOptimize(input.data());
    sampleTime += kFrames;
  }
  gCounting = false;

  state.counters["allocations"] = static_cast<double>(gAllocations.load());
  // Counting frames as items makes the reported throughput frames per second.
  state.SetItemsProcessed(state.iterations() * kFrames);
  if (failures != 0) state.SkipWithError("an IO operation failed");
  // Only the first sample of the last read is checked.
  if (input[0] != 0.125f) state.SkipWithError("the input did not loop the output back");
  if (gAllocations.load() != 0) state.SkipWithError("the IO path allocated");
}
BENCHMARK(BM_WriteReadCycle512Frames);

}  // namespace

// Supplies main, which runs the registered benchmark.
BENCHMARK_MAIN();
