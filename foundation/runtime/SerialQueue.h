#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Executor.h"

namespace ulmo {

// A labelled serial queue on one worker thread: work runs one item at a time in the order it was
// queued; delayed work runs when the queue's clock reaches its time.
class SerialQueue : public Executor {
 public:
  using TaskId = std::uint64_t;

  explicit SerialQueue(std::string label, Clock& clock = SystemClock::Instance());
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& Label() const { return m_label; }
  Clock& GetClock() const { return m_clock; }

  void async(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  bool IsCurrent() const override;

  // Runs work once the delay has passed; the id cancels it until it has started (also when it is
  // due and only waiting for the work queued before it).
  TaskId after(Duration delay, std::function<void()> work);
  bool Cancel(TaskId id);

  // Stops taking work, drops what is still queued, waits for the running item and joins the
  // thread. Idempotent; later async/after calls are ignored and sync returns without running.
  void Stop();
  bool IsStopped() const;
  // Work items waiting (immediate and delayed); for tests.
  std::size_t Pending() const;

 private:
  // Everything the worker thread touches lives in State, which the thread co-owns: a queue may be
  // stopped and destroyed from one of its own work items, and the loop must still end cleanly.
  struct State;
  static void Run(std::shared_ptr<State> state, std::string label);

  const std::string m_label;
  Clock& m_clock;
  Clock::ListenerId m_listener = 0;
  std::shared_ptr<State> m_state;
  std::thread m_thread;
  std::thread::id m_threadId;
};

}  // namespace ulmo
