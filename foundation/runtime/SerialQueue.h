#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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

  // Runs work once the delay has passed; the id cancels it until it has started.
  TaskId after(Duration delay, std::function<void()> work);
  bool Cancel(TaskId id);

  // Stops taking work, drops what is still queued, waits for the running item and joins the
  // thread. Idempotent; later async/after calls are ignored and sync returns without running.
  void Stop();
  bool IsStopped() const;
  // Work items waiting (immediate and delayed); for tests.
  std::size_t Pending() const;

 private:
  void Run();
  void PromoteDueLocked(SteadyTime now);

  const std::string m_label;
  Clock& m_clock;
  Clock::ListenerId m_listener = 0;

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_ready;
  // Keyed by (due time, sequence) so equal times keep their order.
  std::map<std::pair<SteadyTime, TaskId>, std::function<void()>> m_delayed;
  std::map<TaskId, SteadyTime> m_delayedIndex;
  TaskId m_nextId = 1;
  bool m_stopping = false;
  std::thread m_thread;
  std::thread::id m_threadId;
};

}  // namespace ulmo
