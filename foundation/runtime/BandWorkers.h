#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ulmo {

// A few threads that take bands of one piece of work side by side with the caller: a picture's
// rows, a set of copies. Run hands out the bands and returns when all are done; between runs the
// workers sleep. Without workers the caller does every band itself.
class BandWorkers {
 public:
  BandWorkers(std::string label, unsigned workers);
  ~BandWorkers();
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;

  // The workers for work split over up to `most` threads on the cores this process may use: one
  // thread fewer than min(usable cores, most), since the caller works too.
  static unsigned WorkersFor(unsigned most);

  unsigned Workers();
  // Calls work(band) once for every band in [0, bands), band 0 on the caller. Runs from several
  // threads take turns.
  void Run(int bands, const std::function<void(int band)>& work);
  // Ends the workers (after a Run under way); later runs do every band on the caller. Idempotent.
  void Stop();

 private:
  void Loop();

  std::mutex m_runMutex;  // one Run at a time; guards m_threads
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  const std::function<void(int)>* m_work = nullptr;  // guarded by m_mutex
  int m_bands = 0;
  int m_next = 0;      // the next band not yet taken
  int m_finished = 0;  // bands done
  unsigned m_round = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace ulmo
