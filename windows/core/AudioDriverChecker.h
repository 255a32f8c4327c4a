#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/runtime/SerialQueue.h"

namespace ulmo {

// The permission window's audio-driver checker. While the window is shown it watches whether the
// loop-back device can be made ("installed") and whether "ULMO Hub Mic" is present ("loaded"),
// loading what is missing while the first holds and the second does not. It never restarts the
// user's sound server: every program's sound would cut out, and a restart removes a device just
// loaded instead of making one. Every pass runs on the checker's own queue; Start() begins a new
// generation, so a hide and show never leaves two chains running, and the loads per generation are
// capped.
class AudioDriverChecker {
 public:
  struct Dependencies {
    std::function<bool()> isDriverInstalled;
    std::function<bool()> isMicPresent;
    // Loads whichever half of "ULMO Hub Mic" is missing; true when it exists afterwards.
    std::function<bool()> loadDevice;
    // Blocks the checker's queue for the wait; an interruptible wait of its own when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Called on the checker's queue after each pass that may have changed the two flags.
    std::function<void()> onChange;
    int maxLoads = 10;
  };

  explicit AudioDriverChecker(Dependencies dependencies);
  // Ends the chain and waits for a pass in progress.
  ~AudioDriverChecker();

  // The window appears: clear the stop flag and run a pass at once (on the queue).
  void Start();
  // The window disappears: the chain ends at its next pass.
  void Stop();
  // Runs work on the checker's queue (the "Install" action, which may block on the audio server).
  void Post(std::function<void()> work);

  bool IsDriverInstalled() const { return m_installed; }
  bool IsDriverLoaded() const { return m_loaded; }
  // Loads tried in this generation; for tests.
  int Loads() const { return m_loads; }
  bool IsRunning() const { return m_running; }

  // One pass of the chain of `generation`.
  void CheckAudioLoaded(std::uint64_t generation);

 private:
  void Sleep(std::chrono::milliseconds wait);

  Dependencies m_deps;
  std::atomic<bool> m_installed{false};
  std::atomic<bool> m_loaded{false};
  std::atomic<bool> m_isStop{false};
  std::atomic<bool> m_running{false};
  std::atomic<std::uint64_t> m_generation{0};
  std::atomic<int> m_loads{0};
  std::mutex m_sleepMutex;
  std::condition_variable m_sleepWake;
  bool m_shutdown = false;
  std::unique_ptr<SerialQueue> m_queue;
};

}  // namespace ulmo
