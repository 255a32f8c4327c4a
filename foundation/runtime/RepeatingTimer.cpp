#include "foundation/runtime/RepeatingTimer.h"

namespace ulmo {

RepeatingTimer::RepeatingTimer(SerialQueue& queue, Duration interval, std::function<void()> handler)
    : m_queue(queue), m_interval(interval), m_handler(std::move(handler)) {}

RepeatingTimer::~RepeatingTimer() { Stop(); }

void RepeatingTimer::Start() {
  std::uint64_t generation;
  SteadyTime due;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->running) return;
    m_state->running = true;
    generation = ++m_state->generation;
    due = m_queue.GetClock().Steady() + std::chrono::duration_cast<SteadyTime::duration>(m_interval);
    m_state->nextDue = due;
  }
  Arm(generation, due);
}

void RepeatingTimer::Arm(std::uint64_t generation, SteadyTime due) {
  std::weak_ptr<State> weak = m_state;
  Duration delay = due - m_queue.GetClock().Steady();
  if (delay < Duration::zero()) delay = Duration::zero();
  auto id = m_queue.after(delay, [this, weak, generation] {
    auto state = weak.lock();
    if (!state) return;
    SteadyTime tick;
    {
      std::lock_guard lock(state->mutex);
      if (!state->running || state->generation != generation) return;
      // Ticks that passed while the queue was busy are not made up one by one: this fire stands
      // for the latest of them, and the beat goes on from there.
      SteadyTime now = m_queue.GetClock().Steady();
      if (m_interval > Duration::zero() && now > state->nextDue) {
        auto missed = (now - state->nextDue) / m_interval;
        state->nextDue += std::chrono::duration_cast<SteadyTime::duration>(m_interval * missed);
      }
      tick = state->nextDue;
    }
    m_handler();
    SteadyTime next;
    {
      std::lock_guard lock(state->mutex);
      if (!state->running || state->generation != generation) return;
      // Counted from when this fire was due, not from when the handler ended, so the rate holds.
      next = tick + std::chrono::duration_cast<SteadyTime::duration>(m_interval);
      state->nextDue = next;
    }
    Arm(generation, next);
  });
  std::lock_guard lock(m_state->mutex);
  m_state->pending = id;
}

void RepeatingTimer::Stop() {
  SerialQueue::TaskId pending;
  {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->running) return;
    m_state->running = false;
    ++m_state->generation;
    pending = m_state->pending;
  }
  m_queue.Cancel(pending);
  // Wait out a fire that is running right now on the queue.
  if (!m_queue.IsCurrent()) m_queue.sync([] {});
}

bool RepeatingTimer::IsRunning() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->running;
}

}  // namespace ulmo
