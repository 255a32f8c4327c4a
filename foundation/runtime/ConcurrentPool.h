#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/runtime/Executor.h"
#include "foundation/runtime/SerialQueue.h"

namespace ulmo {

// A small pool of worker threads for work that may run side by side (the "global queue").
class ConcurrentPool : public Executor {
 public:
  ConcurrentPool(std::string label, unsigned threads, Clock& clock = SystemClock::Instance());
  ~ConcurrentPool() override;

  // The process-wide pool.
  static ConcurrentPool& Global();

  void async(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  bool IsCurrent() const override;
  // Delayed work is timed on one serial timer queue, then handed to the pool.
  SerialQueue::TaskId after(Duration delay, std::function<void()> work);

  // Stops taking work, drops what is still queued and joins the workers (one of them may be the
  // caller: a pool may be stopped, and destroyed, from its own work). Idempotent.
  void Stop();

 private:
  // What the workers touch; they co-own it, so it outlives a pool destroyed from its own work.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool stopping = false;
  };
  static void Run(std::shared_ptr<State> state, std::string label);

  std::string m_label;
  std::shared_ptr<State> m_state = std::make_shared<State>();
  std::vector<std::thread> m_threads;
  std::vector<std::thread::id> m_threadIds;  // fixed once built; read without a lock
  SerialQueue m_timer;
};

}  // namespace ulmo
