/*
 * Runs the check as a self-rescheduling chain on a serial queue. Each pass reads the installed and
 * loaded state, may load the device, reports through onChange, sleeps, and queues the next pass
 * only while its generation is still current. Start bumps the generation and resets the counters.
 * Stop only sets a flag that the next pass reads. The destructor bumps the generation, wakes the
 * sleep and stops the queue.
 */
#include "windows/core/AudioDriverChecker.h"

#include <cstdio>

#include "foundation/log/Log.h"

namespace ulmo {

namespace {

// Writes both to the log and to stdout, flushing so the line appears at once.
void InfoAndPrint(const std::string& text) {
  WriteUlmoHubLog(LogLevel::info, text, "");
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

AudioDriverChecker::AudioDriverChecker(Dependencies dependencies)
    : m_deps(std::move(dependencies)),
      m_queue(std::make_unique<SerialQueue>("com.ulmohub.checkAudioLoadedQueue")) {}

AudioDriverChecker::~AudioDriverChecker() {
  m_isStop = true;
  // Bumping the generation first makes any pass that wakes afterwards end without queuing another.
  ++m_generation;
  {
    std::lock_guard lock(m_sleepMutex);
    // m_shutdown is set under the mutex, so a waiter cannot miss it between checking the predicate
    // and blocking.
    m_shutdown = true;
  }
  m_sleepWake.notify_all();
  m_queue->Stop();
}

void AudioDriverChecker::Start() {
  std::uint64_t generation = ++m_generation;
  m_isStop = false;
  m_loads = 0;
  m_running = true;
  // The pass carries the new generation; a chain from an earlier Start sees the mismatch and ends.
  m_queue->async([this, generation] { CheckAudioLoaded(generation); });
}

void AudioDriverChecker::Stop() {
  m_isStop = true;
  std::printf("Permission view disappear\n");
  std::fflush(stdout);
}

void AudioDriverChecker::Post(std::function<void()> work) { m_queue->async(std::move(work)); }

void AudioDriverChecker::Sleep(std::chrono::milliseconds wait) {
  if (m_deps.sleep) {
    m_deps.sleep(wait);
    return;
  }
  std::unique_lock lock(m_sleepMutex);
  // Returns when the wait has elapsed, or at once when the destructor sets m_shutdown.
  m_sleepWake.wait_for(lock, wait, [this] { return m_shutdown; });
}

void AudioDriverChecker::CheckAudioLoaded(std::uint64_t generation) {
  // A pass of an older chain (the window was hidden and shown again) ends quietly.
  if (generation != m_generation) return;
  m_installed = m_deps.isDriverInstalled();
  if (m_isStop) {
    InfoAndPrint("Stop detecting audio driver");
    m_running = false;
    if (m_deps.onChange) m_deps.onChange();
    return;
  }
  auto wait = std::chrono::milliseconds(1000);
  if (m_installed) {
    m_loaded = m_deps.isMicPresent();
    if (m_loaded) {
      // The mic is present, so the stop flag ends the chain at its next pass.
      m_isStop = true;
    } else if (m_loads < m_deps.maxLoads) {
      ++m_loads;
      if (m_deps.loadDevice) m_deps.loadDevice();
      m_loaded = m_deps.isMicPresent();
      InfoAndPrint("Refresh audio drivers");
      wait = std::chrono::milliseconds(3000);
      if (m_loads == m_deps.maxLoads && !m_loaded) {
        InfoAndPrint("(PermissionView) \"ULMO Hub Mic\" could not be loaded after " + std::to_string(m_loads) +
                     " tries; no more tries while the window is shown.");
      }
    } else {
      wait = std::chrono::milliseconds(3000);
    }
  }
  if (m_deps.onChange) m_deps.onChange();
  Sleep(wait);
  // Checked again after the sleep, so a Start or destruction during the wait keeps this chain from
  // queuing another pass.
  if (generation != m_generation) return;
  m_queue->async([this, generation] { CheckAudioLoaded(generation); });
}

}  // namespace ulmo
