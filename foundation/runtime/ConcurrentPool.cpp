#include "foundation/runtime/ConcurrentPool.h"

#include <algorithm>
#include <future>

#include "foundation/runtime/Thread.h"
#include "foundation/runtime/UsableCores.h"

namespace ulmo {

ConcurrentPool::ConcurrentPool(std::string label, unsigned threads, Clock& clock)
    : m_label(std::move(label)), m_timer(m_label + ".timer", clock) {
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) {
    m_threads.emplace_back(&ConcurrentPool::Run, m_state, m_label);
    m_threadIds.push_back(m_threads.back().get_id());
  }
}

ConcurrentPool::~ConcurrentPool() { Stop(); }

ConcurrentPool& ConcurrentPool::Global() {
  // Never destroyed: a worker still busy at exit must not hold the process in a join.
  static ConcurrentPool* pool =
      new ConcurrentPool("com.ulmohub.global", std::clamp(UsableCores(), 2u, 4u));
  return *pool;
}

void ConcurrentPool::async(std::function<void()> work) {
  if (!work) return;
  // Held locally: once queued, the work may destroy this pool before the wake-up below.
  std::shared_ptr<State> state = m_state;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->work.push_back(std::move(work));
  }
  state->cv.notify_one();
}

void ConcurrentPool::sync(const std::function<void()>& work) {
  if (IsCurrent()) {
    work();
    return;
  }
  // Only the work item owns the promise: work that is dropped unrun breaks it and frees the waiter.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  async([&work, done = std::move(done)] {
    work();
    done->set_value();
  });
  try {
    future.get();
  } catch (const std::future_error&) {
  }
}

bool ConcurrentPool::IsCurrent() const {
  auto self = std::this_thread::get_id();
  return std::find(m_threadIds.begin(), m_threadIds.end(), self) != m_threadIds.end();
}

SerialQueue::TaskId ConcurrentPool::after(Duration delay, std::function<void()> work) {
  return m_timer.after(delay, [this, w = std::move(work)]() mutable { async(std::move(w)); });
}

void ConcurrentPool::Stop() {
  m_timer.Stop();
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping) return;
    m_state->stopping = true;
  }
  m_state->cv.notify_all();
  auto self = std::this_thread::get_id();
  for (auto& t : m_threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      // Stopping from inside: this worker ends after its item, on state it co-owns.
      t.detach();
    } else {
      t.join();
    }
  }
  // Dropped work is destroyed outside the lock (it may break the promise of a waiting sync()).
  std::deque<std::function<void()>> drop;
  std::lock_guard lock(m_state->mutex);
  drop.swap(m_state->work);
}

void ConcurrentPool::Run(std::shared_ptr<State> state, std::string label) {
  SetCurrentThreadName(label);
  std::unique_lock lock(state->mutex);
  while (true) {
    state->cv.wait(lock, [&] { return state->stopping || !state->work.empty(); });
    if (state->stopping) return;
    auto work = std::move(state->work.front());
    state->work.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}

}  // namespace ulmo
