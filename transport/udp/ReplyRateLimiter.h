#pragma once

#include <cstdint>

#include "foundation/runtime/Clock.h"

namespace ulmo {

// A token bucket: a burst of `burst` answers, refilled at `perSecond`. Anyone on the network can
// send datagrams, and each one would otherwise cost a reply and a log line.
class ReplyRateLimiter {
 public:
  ReplyRateLimiter(Clock& clock, double perSecond, double burst);

  // True when one more answer fits; false counts the datagram as suppressed.
  bool Allow();
  // Datagrams suppressed since the last call.
  std::uint64_t TakeSuppressed();

 private:
  Clock& m_clock;
  const double m_perSecond;
  const double m_burst;
  double m_tokens;
  SteadyTime m_last;
  std::uint64_t m_suppressed = 0;
};

}  // namespace ulmo
