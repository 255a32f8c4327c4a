#include "transport/udp/ReplyRateLimiter.h"

#include <algorithm>
#include <chrono>

namespace ulmo {

ReplyRateLimiter::ReplyRateLimiter(Clock& clock, double perSecond, double burst)
    : m_clock(clock), m_perSecond(perSecond), m_burst(burst), m_tokens(burst), m_last(clock.Steady()) {}

bool ReplyRateLimiter::Allow() {
  SteadyTime now = m_clock.Steady();
  double elapsed = std::chrono::duration<double>(now - m_last).count();
  m_last = now;
  m_tokens = std::min(m_burst, m_tokens + std::max(0.0, elapsed) * m_perSecond);
  if (m_tokens >= 1.0) {
    m_tokens -= 1.0;
    return true;
  }
  ++m_suppressed;
  return false;
}

std::uint64_t ReplyRateLimiter::TakeSuppressed() {
  std::uint64_t n = m_suppressed;
  m_suppressed = 0;
  return n;
}

}  // namespace ulmo
