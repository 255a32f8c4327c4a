#include "foundation/runtime/MainQueue.h"

#include <algorithm>
#include <future>

namespace ulmo {

MainQueue& MainQueue::Shared() {
  // Never destroyed: other threads may still post to it while the process exits.
  static MainQueue* queue = new MainQueue();
  return *queue;
}

void MainQueue::Bind(Poster poster) {
  {
    std::lock_guard lock(m_mutex);
    m_mainThread = std::this_thread::get_id();
  }
  // The poster takes over only once the list is empty: work another thread queues while the earlier
  // work is being handed over joins the list, so it is posted behind that work, not before it.
  while (true) {
    std::deque<std::function<void()>> queued;
    {
      std::lock_guard lock(m_mutex);
      if (m_work.empty()) {
        m_poster = poster;
        return;
      }
      queued.swap(m_work);
    }
    for (auto& w : queued) poster(std::move(w));
  }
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
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ran;
    // Woken by new work, or after a short while to ask stop() again: what it waits for may be set
    // by another thread without queueing anything here.
    std::unique_lock lock(m_mutex);
    m_cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)),
                    [this] { return !m_work.empty(); });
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
