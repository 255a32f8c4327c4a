#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace ulmo {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Source of time for everything that waits or stamps. Services take a Clock so tests can drive
// time by hand with ManualClock.
class Clock {
 public:
  using ListenerId = std::uint64_t;

  virtual ~Clock() = default;
  virtual WallTime Wall() const = 0;
  virtual SteadyTime Steady() const = 0;

  // Called (outside any clock lock) whenever time jumps: queues use it to wake their delayed work.
  // The system clock never jumps, so it never calls listeners.
  virtual ListenerId AddListener(std::function<void()> onAdvance) = 0;
  virtual void RemoveListener(ListenerId id) = 0;
};

class SystemClock final : public Clock {
 public:
  static SystemClock& Instance();
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  ListenerId AddListener(std::function<void()>) override { return 0; }
  void RemoveListener(ListenerId) override {}
};

// Time that moves only when a test says so.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1700000000)));

  WallTime Wall() const override;
  SteadyTime Steady() const override;
  ListenerId AddListener(std::function<void()> onAdvance) override;
  void RemoveListener(ListenerId id) override;

  // Moves both wall and steady time forward and wakes every listener; work that became due runs
  // on its queue (use the queue's sync() afterwards to wait for it).
  void Advance(Duration d);
  // Moves wall time only (a user changing the system time); steady time stays.
  void SetWall(WallTime t);

 private:
  mutable std::mutex m_mutex;
  // Held while listeners run, so RemoveListener returns only when its listener can no longer run.
  std::mutex m_callMutex;
  WallTime m_wall;
  SteadyTime m_steady{};
  ListenerId m_nextId = 1;
  std::vector<std::pair<ListenerId, std::function<void()>>> m_listeners;
};

}  // namespace ulmo
