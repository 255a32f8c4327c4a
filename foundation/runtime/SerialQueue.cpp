#include "foundation/runtime/SerialQueue.h"

#include <future>

#include "foundation/runtime/Thread.h"

namespace ulmo {

SerialQueue::SerialQueue(std::string label, Clock& clock) : m_label(std::move(label)), m_clock(clock) {
  m_thread = std::thread([this] { Run(); });
  m_threadId = m_thread.get_id();
  m_listener = m_clock.AddListener([this] {
    std::lock_guard lock(m_mutex);
    // Due work joins the ready list at once, so anything queued after the clock moved runs later.
    PromoteDueLocked(m_clock.Steady());
    m_cv.notify_all();
  });
}

SerialQueue::~SerialQueue() { Stop(); }

void SerialQueue::async(std::function<void()> work) {
  if (!work) return;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_ready.push_back(std::move(work));
  }
  m_cv.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (IsCurrent()) {
    work();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_ready.push_back([&work, done] {
      work();
      done->set_value();
    });
  }
  m_cv.notify_all();
  // A queue stopped before reaching the item drops it; the promise then breaks instead of hanging.
  try {
    future.get();
  } catch (const std::future_error&) {
  }
}

bool SerialQueue::IsCurrent() const { return std::this_thread::get_id() == m_threadId; }

SerialQueue::TaskId SerialQueue::after(Duration delay, std::function<void()> work) {
  if (!work) return 0;
  std::lock_guard lock(m_mutex);
  if (m_stopping) return 0;
  TaskId id = m_nextId++;
  SteadyTime due = m_clock.Steady() + std::chrono::duration_cast<SteadyTime::duration>(delay);
  m_delayed.emplace(std::make_pair(due, id), std::move(work));
  m_delayedIndex.emplace(id, due);
  m_cv.notify_all();
  return id;
}

bool SerialQueue::Cancel(TaskId id) {
  std::lock_guard lock(m_mutex);
  auto it = m_delayedIndex.find(id);
  if (it == m_delayedIndex.end()) return false;
  m_delayed.erase(std::make_pair(it->second, id));
  m_delayedIndex.erase(it);
  return true;
}

void SerialQueue::Stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping && !m_thread.joinable()) return;
    m_stopping = true;
  }
  m_cv.notify_all();
  m_clock.RemoveListener(m_listener);
  if (m_thread.joinable()) {
    if (IsCurrent()) {
      m_thread.detach();  // stopping from inside: the loop ends after this item
    } else {
      m_thread.join();
    }
  }
  std::deque<std::function<void()>> dropReady;
  std::map<std::pair<SteadyTime, TaskId>, std::function<void()>> dropDelayed;
  {
    std::lock_guard lock(m_mutex);
    dropReady.swap(m_ready);
    dropDelayed.swap(m_delayed);
    m_delayedIndex.clear();
  }
  // Destroyed outside the lock: captured objects may do anything in their destructors.
}

bool SerialQueue::IsStopped() const {
  std::lock_guard lock(m_mutex);
  return m_stopping;
}

std::size_t SerialQueue::Pending() const {
  std::lock_guard lock(m_mutex);
  return m_ready.size() + m_delayed.size();
}

void SerialQueue::PromoteDueLocked(SteadyTime now) {
  while (!m_delayed.empty() && m_delayed.begin()->first.first <= now) {
    auto node = m_delayed.extract(m_delayed.begin());
    m_delayedIndex.erase(node.key().second);
    m_ready.push_back(std::move(node.mapped()));
  }
}

void SerialQueue::Run() {
  SetCurrentThreadName(m_label);
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    PromoteDueLocked(m_clock.Steady());
    if (!m_ready.empty()) {
      auto work = std::move(m_ready.front());
      m_ready.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
      continue;
    }
    if (m_delayed.empty()) {
      m_cv.wait(lock);
    } else {
      // With a manual clock this real-time wait is only a fallback: Advance() wakes us.
      auto remaining = m_delayed.begin()->first.first - m_clock.Steady();
      if (remaining > std::chrono::seconds(1)) remaining = std::chrono::seconds(1);
      m_cv.wait_for(lock, remaining);
    }
  }
}

}  // namespace ulmo
