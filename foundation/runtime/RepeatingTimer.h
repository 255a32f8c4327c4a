#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/runtime/SerialQueue.h"

namespace ulmo {

// Fires a handler on a serial queue every interval (first fire one interval after Start), timed by
// the queue's clock. The beat is fixed: a fire is due one interval after the previous one was due,
// however long the handler took; fires missed while the queue was busy collapse into one.
class RepeatingTimer {
 public:
  RepeatingTimer(SerialQueue& queue, Duration interval, std::function<void()> handler);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void Start();
  // After Stop returns the handler does not start again; a fire already running finishes first
  // (unless Stop is called from that very handler).
  void Stop();
  bool IsRunning() const;

 private:
  struct State {
    std::mutex mutex;
    bool running = false;
    std::uint64_t generation = 0;
    SerialQueue::TaskId pending = 0;
    SteadyTime nextDue{};
  };
  void Arm(std::uint64_t generation, SteadyTime due);

  SerialQueue& m_queue;
  Duration m_interval;
  std::function<void()> m_handler;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace ulmo
