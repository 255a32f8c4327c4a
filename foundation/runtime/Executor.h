#pragma once

#include <functional>

namespace ulmo {

// Something that runs work items: a serial queue, the concurrent pool or the main queue.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void async(std::function<void()> work) = 0;
  // Runs the work and returns when it has run. Called from the executor's own thread, it runs the
  // work in place (waiting on oneself would never end).
  virtual void sync(const std::function<void()>& work) = 0;
  virtual bool IsCurrent() const = 0;
};

}  // namespace ulmo
