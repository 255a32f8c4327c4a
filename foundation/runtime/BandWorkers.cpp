/*
 * Splits one job into numbered bands shared by a fixed set of threads and the caller. Run
 * publishes the work pointer, band count and a new round under m_mutex, wakes the workers, runs
 * band 0, and then takes bands from the shared m_next counter like any worker. It waits on m_done
 * until m_finished reaches m_bands. m_runMutex lets only one of Run, Workers and Stop proceed at a
 * time.
 */
#include "foundation/runtime/BandWorkers.h"

#include <algorithm>

#include "foundation/runtime/Thread.h"
#include "foundation/runtime/UsableCores.h"

namespace ulmo {

BandWorkers::BandWorkers(std::string label, unsigned workers) {
  for (unsigned i = 0; i < workers; ++i)
    m_threads.emplace_back([this, label] {
      SetCurrentThreadName(label);
      Loop();
    });
}

BandWorkers::~BandWorkers() { Stop(); }

void BandWorkers::Stop() {
  // Taking m_runMutex first makes Stop wait for a Run under way.
  std::lock_guard run(m_runMutex);
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  // A second Stop finds m_threads empty and joins nothing.
  for (auto& t : m_threads) t.join();
  m_threads.clear();
}

unsigned BandWorkers::Workers() {
  std::lock_guard run(m_runMutex);
  return static_cast<unsigned>(m_threads.size());
}

// E.g. 8 usable cores and most 4 give 3 workers; most 0 counts as 1, giving 0.
unsigned BandWorkers::WorkersFor(unsigned most) { return std::min(UsableCores(), std::max(most, 1u)) - 1; }

void BandWorkers::Run(int bands, const std::function<void(int)>& work) {
  if (bands <= 0) return;
  std::lock_guard run(m_runMutex);
  // With no workers or a single band, the caller runs everything without waking anyone.
  if (m_threads.empty() || bands == 1) {
    for (int band = 0; band < bands; ++band) work(band);
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    m_work = &work;
    m_bands = bands;
    m_next = 1;  // band 0 is the caller's
    m_finished = 0;
    // A new round number lets a woken worker tell this run from the one it last served.
    ++m_round;
  }
  m_wake.notify_all();
  work(0);
  std::unique_lock lock(m_mutex);
  ++m_finished;
  // The caller takes what the workers have not reached yet.
  while (m_next < m_bands) {
    const int band = m_next++;
    lock.unlock();
    work(band);
    lock.lock();
    ++m_finished;
  }
  // Workers may still be running bands they took, so the caller waits until every band is counted.
  m_done.wait(lock, [&] { return m_finished == m_bands; });
  // Cleared so that a worker woken late finds no work and goes back to sleep.
  m_work = nullptr;
}

void BandWorkers::Loop() {
  unsigned seen = 0;
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [&] { return m_stopping || (m_round != seen && m_work && m_next < m_bands); });
    if (m_stopping) return;
    seen = m_round;
    while (m_work && m_next < m_bands) {
      const int band = m_next++;
      // The function stays alive while the lock is released, because Run cannot return before this
      // band is counted in m_finished.
      const auto* work = m_work;
      lock.unlock();
      (*work)(band);
      lock.lock();
      // Only the thread that finishes the last band notifies; the caller checks the count itself
      // as it goes.
      if (++m_finished == m_bands) m_done.notify_one();
    }
  }
}

}  // namespace ulmo
