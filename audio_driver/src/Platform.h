#pragma once
// The services the plug-in takes from its platform: the host clock, work on a background thread
// (at once or after a delay), the system log and the two vector routines of the IO path.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ulmo_audio {

struct HostTimebase {
  std::uint32_t numerator;
  std::uint32_t denominator;
};

// Monotonic host time in ticks of HostClockTimebase(). A test host may replace the source (OpenCodes.h).
std::uint64_t HostClockNow();
HostTimebase HostClockTimebase();

// Where a new load's reference count starts: 0 unless a test host says otherwise (OpenCodes.h).
std::uint32_t InitialReferenceCount();

// Runs the task on the plug-in's background thread, soon or once the host clock has advanced by the
// delay. Tasks that have not run when the library is unloaded are dropped.
void DispatchAsync(std::function<void()> task);
void DispatchAfter(std::uint64_t delayTicks, std::function<void()> task);

// A notice for the system log (also echoed to standard error, where a test host sees it).
void SystemLog(const char* message);

// out[i] = in[i] * scalar; in and out may be the same buffer.
void VectorScale(const float* in, float scalar, float* out, std::size_t count);
void VectorClear(float* out, std::size_t count);

}  // namespace ulmo_audio
