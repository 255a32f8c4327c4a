#include "foundation/runtime/MainQueue.h"

#include <future>

namespace ulmo {

MainQueue& MainQueue::Shared() {
  // Never destroyed: other threads may still post to it while the process exits.
  static MainQueue* queue = new MainQueue();
  return *queue;
}

void MainQueue::Bind(Poster poster) {
  std::deque<std::function<void()>> queued;
  {
    std::lock_guard lock(m_mutex);
    m_poster = poster;
    m_mainThread = std::this_thread::get_id();
    queued.swap(m_work);
  }
  for (auto& w : queued) poster(std::move(w));
}

void MainQueue::Unbind() {
  std::lock_guard lock(m_mutex);
  m_poster = nullptr;
}

void MainQueue::async(std::function<void()> work) {
  if (!work) return;
  Poster poster;
  {
    std::lock_guard lock(m_mutex);
    if (!m_poster) {
      m_work.push_back(std::move(work));
      m_cv.notify_all();
      return;
    }
    poster = m_poster;
  }
  poster(std::move(work));
}

void MainQueue::sync(const std::function<void()>& work) {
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

bool MainQueue::IsCurrent() const {
  std::lock_guard lock(m_mutex);
  return m_mainThread == std::this_thread::get_id();
}

void MainQueue::AdoptCurrentThread() {
  std::lock_guard lock(m_mutex);
  m_mainThread = std::this_thread::get_id();
}

std::size_t MainQueue::Pump() {
  AdoptCurrentThread();
  std::size_t ran = 0;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(m_mutex);
      if (m_work.empty()) return ran;
      work = std::move(m_work.front());
      m_work.pop_front();
    }
    work();
    ++ran;
  }
}

std::size_t MainQueue::PumpFor(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t ran = 0;
  while (true) {
    ran += Pump();
    if (stop && stop()) return ran;
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait_until(lock, deadline, [this] { return !m_work.empty(); })) {
      lock.unlock();
      ran += Pump();
      return ran;
    }
  }
}

void MainQueue::Reset() {
  std::deque<std::function<void()>> drop;
  std::lock_guard lock(m_mutex);
  drop.swap(m_work);
  m_poster = nullptr;
  m_mainThread = std::thread::id();
}

}  // namespace ulmo
