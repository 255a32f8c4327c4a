#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace ulmo {

// One threaded main loop and one context, connected on demand and again after the server went away.
// Requests are issued under the loop's lock and waited for on our own condition, never inside the
// loop's thread, so no Pulse callback ever waits and none calls further than its own small state.
class PulseConnection {
 public:
  using SteadyClock = std::chrono::steady_clock;

  PulseConnection();
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Holds the loop's lock; the context pointer is valid (or null) while a guard exists.
  class Guard {
   public:
    explicit Guard(PulseConnection& c) : m_c(c) { pa_threaded_mainloop_lock(m_c.m_loop); }
    ~Guard() { pa_threaded_mainloop_unlock(m_c.m_loop); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PulseConnection& m_c;
  };

  // Connected and ready by the deadline (connecting when it is not).
  bool EnsureReady(SteadyClock::time_point deadline);
  // Under a Guard only.
  pa_context* Context() const { return m_context; }
  pa_threaded_mainloop* Loop() const { return m_loop; }

  // Waits for a request's answer: `done` is read under `mutex`, set by the request's callback, which
  // notifies `cv`. A request not answered by the deadline is cancelled, so its callback never runs
  // after this returns. Unreferences the operation either way.
  bool Wait(pa_operation* op, std::mutex& mutex, std::condition_variable& cv, const bool& done,
            SteadyClock::time_point deadline);

 private:
  static void OnState(pa_context* context, void* userdata);
  void DropContextLocked();

  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  // Serialises connects; the state itself is read under the loop's lock.
  std::mutex m_connectMutex;
  std::mutex m_stateMutex;
  std::condition_variable m_stateChanged;
  std::uint64_t m_stateChanges = 0;
};

}  // namespace ulmo
