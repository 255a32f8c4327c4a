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
// restarting the audio server while the first holds and the second does not. Every pass runs on
// the checker's own queue; Start() begins a new generation, so a hide and show never leaves two
// chains running, and the restarts per generation are capped.
class AudioDriverChecker {
 public:
  struct Dependencies {
    std::function<bool()> isDriverInstalled;
    std::function<bool()> isMicPresent;
    std::function<void()> restartAudioServer;
    // Blocks the checker's queue for the wait; an interruptible wait of its own when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Called on the checker's queue after each pass that may have changed the two flags.
    std::function<void()> onChange;
    int maxRestarts = 10;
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
  // Passes that have ended the chain, restarts so far; for tests.
  int Restarts() const { return m_restarts; }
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
  std::atomic<int> m_restarts{0};
  std::mutex m_sleepMutex;
  std::condition_variable m_sleepWake;
  bool m_shutdown = false;
  std::unique_ptr<SerialQueue> m_queue;
};

}  // namespace ulmo
