#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/runtime/Executor.h"

namespace ulmo {

// The main (UI) thread's queue. The application binds it to its event loop with Bind(); until then
// (and in tests) work waits in a list that the owner of the main thread runs with Pump().
class MainQueue : public Executor {
 public:
  using Poster = std::function<void(std::function<void()>)>;

  static MainQueue& Shared();

  // Hands every later async() to poster (for example a queued call into the Qt event loop) and
  // marks the calling thread as the main thread. Work queued before is passed on at once.
  void Bind(Poster poster);
  void Unbind();

  void async(std::function<void()> work) override;
  // Runs work on the main thread and waits; on the main thread itself it runs in place.
  void sync(const std::function<void()>& work) override;
  bool IsCurrent() const override;

  // Test side: claims the calling thread as the main thread and runs queued work. Pump() runs what
  // is queued now (and work that work queues) and returns the count; PumpFor() keeps pumping until
  // the time is up or stop() says so.
  std::size_t Pump();
  std::size_t PumpFor(std::chrono::milliseconds limit, const std::function<bool()>& stop = {});
  // Marks the calling thread as the main thread without running anything.
  void AdoptCurrentThread();
  // Drops queued work and forgets the main thread; for tests.
  void Reset();

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_work;
  Poster m_poster;
  std::thread::id m_mainThread;
};

}  // namespace ulmo
