#include "foundation/runtime/SerialQueue.h"

#include <future>

#include "foundation/runtime/Thread.h"

namespace ulmo {

struct SerialQueue::State {
  explicit State(Clock& c) : clock(c) {}

  void PromoteDueLocked() {
    SteadyTime now = clock.Steady();
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
      auto node = delayed.extract(delayed.begin());
      delayedIndex.erase(node.key().second);
      ready.emplace_back(node.key().second, std::move(node.mapped()));
    }
  }

  Clock& clock;
  std::mutex mutex;
  std::condition_variable cv;
  // Immediate work carries id 0; delayed work keeps its id once due, so it can still be cancelled.
  std::deque<std::pair<TaskId, std::function<void()>>> ready;
  // Keyed by (due time, sequence) so equal times keep their order.
  std::map<std::pair<SteadyTime, TaskId>, std::function<void()>> delayed;
  std::map<TaskId, SteadyTime> delayedIndex;
  TaskId nextId = 1;
  bool stopping = false;
};

SerialQueue::SerialQueue(std::string label, Clock& clock)
    : m_label(std::move(label)), m_clock(clock), m_state(std::make_shared<State>(clock)) {
  m_listener = m_clock.AddListener([state = m_state] {
    std::lock_guard lock(state->mutex);
    // Due work joins the ready list at once, so anything queued after the clock moved runs later.
    state->PromoteDueLocked();
    state->cv.notify_all();
  });
  m_thread = std::thread(&SerialQueue::Run, m_state, m_label);
  m_threadId = m_thread.get_id();
}

SerialQueue::~SerialQueue() { Stop(); }

void SerialQueue::async(std::function<void()> work) {
  if (!work) return;
  // Held locally: once queued, the work may destroy this queue before the wake-up below.
  std::shared_ptr<State> state = m_state;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->ready.emplace_back(0, std::move(work));
  }
  state->cv.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (IsCurrent()) {
    work();
    return;
  }
  // Only the work item owns the promise: work that is dropped unrun breaks it and frees the waiter.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::shared_ptr<State> state = m_state;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->ready.emplace_back(0, [&work, done = std::move(done)] {
      work();
      done->set_value();
    });
  }
  state->cv.notify_all();
  // A queue stopped before reaching the item drops it; the promise then breaks instead of hanging.
  try {
    future.get();
  } catch (const std::future_error&) {
  }
}

bool SerialQueue::IsCurrent() const { return std::this_thread::get_id() == m_threadId; }

SerialQueue::TaskId SerialQueue::after(Duration delay, std::function<void()> work) {
  if (!work) return 0;
  std::lock_guard lock(m_state->mutex);
  if (m_state->stopping) return 0;
  TaskId id = m_state->nextId++;
  SteadyTime due = m_clock.Steady() + std::chrono::duration_cast<SteadyTime::duration>(delay);
  m_state->delayed.emplace(std::make_pair(due, id), std::move(work));
  m_state->delayedIndex.emplace(id, due);
  m_state->cv.notify_all();
  return id;
}

bool SerialQueue::Cancel(TaskId id) {
  if (id == 0) return false;
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(m_state->mutex);
  auto it = m_state->delayedIndex.find(id);
  if (it != m_state->delayedIndex.end()) {
    auto node = m_state->delayed.extract(std::make_pair(it->second, id));
    m_state->delayedIndex.erase(it);
    dropped = std::move(node.mapped());
    return true;
  }
  for (auto r = m_state->ready.begin(); r != m_state->ready.end(); ++r) {
    if (r->first == id) {
      dropped = std::move(r->second);
      m_state->ready.erase(r);
      return true;
    }
  }
  return false;
}

void SerialQueue::Stop() {
  {
    // The caller that flips the flag owns the join; later calls (the destructor) have nothing to do.
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping) return;
    m_state->stopping = true;
  }
  m_state->cv.notify_all();
  m_clock.RemoveListener(m_listener);
  std::deque<std::pair<TaskId, std::function<void()>>> dropReady;
  std::map<std::pair<SteadyTime, TaskId>, std::function<void()>> dropDelayed;
  {
    std::lock_guard lock(m_state->mutex);
    dropReady.swap(m_state->ready);
    dropDelayed.swap(m_state->delayed);
    m_state->delayedIndex.clear();
  }
  if (m_thread.joinable()) {
    if (IsCurrent()) {
      // Stopping from inside: the loop ends after this item, on state it co-owns.
      m_thread.detach();
    } else {
      m_thread.join();
    }
  }
  // The dropped work is destroyed here, outside every lock: captured objects may do anything in
  // their destructors (including breaking the promise of a waiting sync()).
}

bool SerialQueue::IsStopped() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->stopping;
}

std::size_t SerialQueue::Pending() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->ready.size() + m_state->delayed.size();
}

void SerialQueue::Run(std::shared_ptr<State> state, std::string label) {
  SetCurrentThreadName(label);
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    state->PromoteDueLocked();
    if (!state->ready.empty()) {
      auto work = std::move(state->ready.front().second);
      state->ready.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
      continue;
    }
    if (state->delayed.empty()) {
      state->cv.wait(lock);
    } else {
      // Sleeps until the first item is due and no longer: an idle program's threads stay asleep
      // while a day-long timer waits. A manual clock's Advance() wakes the wait through the
      // listener; the hour's bound only keeps an absurd due time from overflowing the wait.
      auto remaining = state->delayed.begin()->first.first - state->clock.Steady();
      if (remaining > std::chrono::hours(1)) remaining = std::chrono::hours(1);
      state->cv.wait_for(lock, remaining);
    }
  }
}

}  // namespace ulmo
