/*
 * A mutex-guarded deque with a condition variable. Yield appends and wakes one waiter, the two
 * finish calls set the flag and wake all, and Next blocks until an element or the end arrives.
 */
#include "streaming/capture/FrameStream.h"

namespace ulmo {

void FrameStream::Yield(CapturedData data) {
  {
    std::lock_guard lock(m_mutex);
    if (m_finished) return;  // `data` goes out of scope here, releasing its surface
    m_elements.push_back(std::move(data));
  }
  m_cv.notify_one();
}

void FrameStream::Finish() {
  {
    std::lock_guard lock(m_mutex);
    m_finished = true;
  }
  m_cv.notify_all();
}

void FrameStream::FinishWithError(std::string error) {
  {
    std::lock_guard lock(m_mutex);
    if (m_finished) return;
    m_finished = true;
    m_error = std::move(error);
  }
  m_cv.notify_all();
}

std::optional<CapturedData> FrameStream::Next(std::optional<std::string>* error) {
  std::unique_lock lock(m_mutex);
  // Queued elements are drained before the end is reported.
  m_cv.wait(lock, [&] { return !m_elements.empty() || m_finished; });
  if (!m_elements.empty()) {
    CapturedData data = std::move(m_elements.front());
    m_elements.pop_front();
    return data;
  }
  // A plain Finish leaves m_error empty, so *error becomes nullopt.
  if (error) *error = m_error;
  return std::nullopt;
}

std::size_t FrameStream::Queued() const {
  std::lock_guard lock(m_mutex);
  return m_elements.size();
}

}  // namespace ulmo
