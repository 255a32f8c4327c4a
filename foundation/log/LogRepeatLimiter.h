#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/log/Log.h"
#include "foundation/runtime/Clock.h"

namespace ulmo {

// Keeps a line that a peer can make the program repeat (one per packet, one per failed write) from
// flooding the log: per key (say a link and a kind of line) the first `burst` lines of every
// interval are written, the rest only counted. The count is reported with the first line written
// after them, or by ReportHeldBack when the link ends.
class LogRepeatLimiter {
 public:
  struct Limits {
    std::size_t burst = 5;
    Duration interval = std::chrono::seconds(10);
    // Keys remembered at once; further keys share one count, so the table itself stays bounded.
    std::size_t maxKeys = 256;
  };
  struct Verdict {
    bool write = false;
    std::uint64_t heldBack = 0;  // lines of this key held back before this one, when it is written
  };

  explicit LogRepeatLimiter(Limits limits, Clock& clock = SystemClock::Instance());
  LogRepeatLimiter() : LogRepeatLimiter(Limits{}) {}

  Verdict Admit(std::string_view key);
  // Takes out the counts of held-back lines of every key that starts with prefix, and forgets those
  // keys (a link that ended never repeats anything again).
  std::vector<std::pair<std::string, std::uint64_t>> TakeHeldBack(std::string_view prefix = {});

  const Limits& GetLimits() const { return m_limits; }

 private:
  struct Entry {
    SteadyTime windowStart;
    std::size_t written = 0;
    std::uint64_t heldBack = 0;
  };
  Entry& EntryFor(std::string_view key, SteadyTime now);

  const Limits m_limits;
  Clock& m_clock;
  std::mutex m_mutex;
  std::map<std::string, Entry, std::less<>> m_entries;
  Entry m_overflow;
};

// WriteLog through a limiter: the line is written, or only counted. A written line that follows
// held-back ones is preceded by a line with their count.
void WriteLogLimited(LogRepeatLimiter& limiter, std::string_view key, Submodules submodule, LogLevel level,
                     std::string_view logMessage, std::string_view logTag);
// Writes one line per key under prefix whose lines were held back and not yet reported.
void ReportHeldBack(LogRepeatLimiter& limiter, std::string_view prefix, Submodules submodule, LogLevel level,
                    std::string_view logTag);

}  // namespace ulmo
