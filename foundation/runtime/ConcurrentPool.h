#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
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

  void Stop();

 private:
  void Run();

  std::string m_label;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_work;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
  SerialQueue m_timer;
};

}  // namespace ulmo
