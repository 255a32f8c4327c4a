#include "foundation/runtime/RepeatingTimer.h"

namespace ulmo {

RepeatingTimer::RepeatingTimer(SerialQueue& queue, Duration interval, std::function<void()> handler)
    : m_queue(queue), m_interval(interval), m_handler(std::move(handler)) {}

RepeatingTimer::~RepeatingTimer() { Stop(); }

void RepeatingTimer::Start() {
  std::uint64_t generation;
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->running) return;
    m_state->running = true;
    generation = ++m_state->generation;
  }
  Arm(generation);
}

void RepeatingTimer::Arm(std::uint64_t generation) {
  std::weak_ptr<State> weak = m_state;
  auto id = m_queue.after(m_interval, [this, weak, generation] {
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      if (!state->running || state->generation != generation) return;
    }
    m_handler();
    {
      std::lock_guard lock(state->mutex);
      if (!state->running || state->generation != generation) return;
    }
    Arm(generation);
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
