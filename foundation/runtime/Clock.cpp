/*
 * Provides the process-wide system clock and a hand-driven clock for tests. ManualClock keeps wall
 * and steady time under m_mutex. Advance moves both forward, copies the listeners under that lock
 * and calls them after releasing it, all while holding m_callMutex. RemoveListener takes
 * m_callMutex too, so it cannot return while a listener is running.
 */
#include "foundation/runtime/Clock.h"

#include <algorithm>

namespace ulmo {

SystemClock& SystemClock::Instance() {
  // Never destroyed: the log router's queue is never destroyed either and reads the clock while
  // the process exits.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

// Steady time starts one hour past its clock's epoch, whatever wallStart is.
ManualClock::ManualClock(WallTime wallStart) : m_wall(wallStart), m_steady(std::chrono::hours(1)) {}

WallTime ManualClock::Wall() const {
  std::lock_guard lock(m_mutex);
  return m_wall;
}

SteadyTime ManualClock::Steady() const {
  std::lock_guard lock(m_mutex);
  return m_steady;
}

Clock::ListenerId ManualClock::AddListener(std::function<void()> onAdvance) {
  std::lock_guard lock(m_mutex);
  // Ids start at 1 and are never reused.
  ListenerId id = m_nextId++;
  m_listeners.emplace_back(id, std::move(onAdvance));
  return id;
}

void ManualClock::RemoveListener(ListenerId id) {
  // Locks are taken in the same order as in Advance, m_callMutex then m_mutex.
  std::lock_guard calling(m_callMutex);
  std::lock_guard lock(m_mutex);
  std::erase_if(m_listeners, [id](const auto& l) { return l.first == id; });
}

void ManualClock::Advance(Duration d) {
  std::lock_guard calling(m_callMutex);
  std::vector<std::function<void()>> toCall;
  {
    std::lock_guard lock(m_mutex);
    // duration_cast truncates d to each clock's tick.
    m_wall += std::chrono::duration_cast<WallTime::duration>(d);
    m_steady += std::chrono::duration_cast<SteadyTime::duration>(d);
    for (auto& l : m_listeners) toCall.push_back(l.second);
  }
  // Listeners run without m_mutex, so they may read the time, but m_callMutex is held, so they
  // must not call Advance or RemoveListener on this clock.
  for (auto& f : toCall) f();
}

void ManualClock::SetWall(WallTime t) {
  std::lock_guard lock(m_mutex);
  // No listener is woken and steady time stays as it is.
  m_wall = t;
}

}  // namespace ulmo
