#include "foundation/runtime/ConcurrentPool.h"

#include <algorithm>
#include <future>

#include "foundation/runtime/Thread.h"

namespace ulmo {

ConcurrentPool::ConcurrentPool(std::string label, unsigned threads, Clock& clock)
    : m_label(std::move(label)), m_timer(m_label + ".timer", clock) {
  threads = std::max(1u, threads);
  for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
}

ConcurrentPool::~ConcurrentPool() { Stop(); }

ConcurrentPool& ConcurrentPool::Global() {
  // Never destroyed: a worker still busy at exit must not hold the process in a join.
  static ConcurrentPool* pool =
      new ConcurrentPool("com.ulmohub.global", std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  return *pool;
}

void ConcurrentPool::async(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_work.push_back(std::move(work));
  }
  m_cv.notify_one();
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
  return std::any_of(m_threads.begin(), m_threads.end(),
                     [self](const std::thread& t) { return t.get_id() == self; });
}

SerialQueue::TaskId ConcurrentPool::after(Duration delay, std::function<void()> work) {
  return m_timer.after(delay, [this, w = std::move(work)]() mutable { async(std::move(w)); });
}

void ConcurrentPool::Stop() {
  m_timer.Stop();
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_stopping = true;
  }
  m_cv.notify_all();
  for (auto& t : m_threads) {
    if (t.joinable()) t.join();
  }
  std::deque<std::function<void()>> drop;
  std::lock_guard lock(m_mutex);
  drop.swap(m_work);
}

void ConcurrentPool::Run() {
  SetCurrentThreadName(m_label);
  std::unique_lock lock(m_mutex);
  while (true) {
    m_cv.wait(lock, [this] { return m_stopping || !m_work.empty(); });
    if (m_stopping) return;
    auto work = std::move(m_work.front());
    m_work.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}

}  // namespace ulmo
