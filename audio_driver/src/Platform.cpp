/*
 * Supplies the platform services: a host clock that a test host can replace through an exported
 * symbol, a single lazily started worker thread that runs immediate and delayed tasks in due-time
 * order, logging, and the plain vector loops. Delayed tasks are keyed by host-clock ticks. While a
 * replacement clock is installed, the worker polls every millisecond instead of sleeping until the
 * due time.
 */
#include "Platform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <syslog.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "ulmo_audio/OpenCodes.h"

namespace ulmo_audio {
namespace {

using ClockHook = std::uint64_t (*)();

// The symbol is resolved once and cached, so a hook exported only after the first call is never
// seen.
ClockHook InstalledClockHook() {
  static const ClockHook hook =
      reinterpret_cast<ClockHook>(dlsym(RTLD_DEFAULT, ulmo_audio_codes::kHostClockHookSymbol));
  return hook;
}

std::uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// One worker thread serves both immediate and delayed work: the plug-in's background work is a
// handful of announcements, so a pool would buy nothing. It starts with the first task.
class TimerThread {
 public:
  // Pending tasks are discarded, not run, before the worker is woken and joined.
  ~TimerThread() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      m_tasks.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  // The multimap keeps tasks sorted by due time; tasks with equal due times run in the order they
  // were posted.
  void Post(std::uint64_t dueTime, std::function<void()> task) {
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
      m_tasks.emplace(dueTime, std::move(task));
      // The thread is created under the mutex, so two first posts cannot both start one.
      if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    }
    m_wake.notify_all();
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "ulmo-audio-tmr");
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
      if (m_tasks.empty()) {
        m_wake.wait(lock);
        continue;
      }
      const std::uint64_t now = HostClockNow();
      auto next = m_tasks.begin();
      if (next->first <= now) {
        auto task = std::move(next->second);
        m_tasks.erase(next);
        // The lock is released while a task runs, so a task can itself post without deadlocking.
        lock.unlock();
        task();
        lock.lock();
        continue;
      }
      // A replaced clock moves when its owner says so, not with real time: look again shortly.
      const auto wait = InstalledClockHook() != nullptr ? std::chrono::nanoseconds(std::chrono::milliseconds(1))
                                                        : std::chrono::nanoseconds(next->first - now);
      // A new post wakes this wait early, so a task due sooner is picked up at once.
      m_wake.wait_for(lock, wait);
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::multimap<std::uint64_t, std::function<void()>> m_tasks;
  bool m_stopping = false;
  std::thread m_thread;
};

// A function-local static, built on first use and destroyed, with its thread joined, when the
// library is unloaded.
TimerThread& Timer() {
  static TimerThread timer;
  return timer;
}

}  // namespace

std::uint64_t HostClockNow() {
  if (ClockHook hook = InstalledClockHook()) return hook();
  return MonotonicNanoseconds();
}

// Looked up on every call, unlike the clock hook.
std::uint32_t InitialReferenceCount() {
  using StartHook = std::uint32_t (*)();
  auto hook = reinterpret_cast<StartHook>(dlsym(RTLD_DEFAULT, ulmo_audio_codes::kReferenceCountStartHookSymbol));
  return hook == nullptr ? 0 : hook();
}

HostTimebase HostClockTimebase() {
  return {ulmo_audio_codes::kTimebaseNumerator, ulmo_audio_codes::kTimebaseDenominator};
}

// A due time of zero is never later than now, so the task runs as soon as the worker reaches it.
void DispatchAsync(std::function<void()> task) { Timer().Post(0, std::move(task)); }

void DispatchAfter(std::uint64_t delayTicks, std::function<void()> task) {
  Timer().Post(HostClockNow() + delayTicks, std::move(task));
}

void SystemLog(const char* message) {
  // The message is passed as an argument, so any percent signs in it are printed literally.
  syslog(LOG_USER | LOG_NOTICE, "%s", message);
  std::fprintf(stderr, "%s\n", message);
}

void VectorScale(const float* in, float scalar, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i] * scalar;
}

void VectorClear(float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = 0.0f;
}

}  // namespace ulmo_audio
