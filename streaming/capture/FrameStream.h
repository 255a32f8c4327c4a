#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "streaming/capture/CapturedData.h"

namespace ulmo {

// An ordered, unbounded stream of captured frames that ends with an end or an error. The producer
// side (Yield, Finish) never blocks and is safe from any thread; one consumer takes elements with
// Next. Elements yielded after the end are dropped, releasing their surfaces.
class FrameStream {
 public:
  void Yield(CapturedData data);
  // Ends the stream; the first end wins.
  void Finish();
  void FinishWithError(std::string error);

  // Waits for the next element; none at the end of the stream, with *error set when it ended with one.
  std::optional<CapturedData> Next(std::optional<std::string>* error);
  std::size_t Queued() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<CapturedData> m_elements;
  bool m_finished = false;
  std::optional<std::string> m_error;
};

}  // namespace ulmo
