/*
 * Decides for each datagram whether a discovery reply may go out. Each call refills the overall
 * bucket and the sender's own bucket, and adds to the sender's earned share of the overall rate,
 * which can stand in for an overall token.
 */
#include "transport/udp/ReplyRateLimiter.h"

#include <algorithm>
#include <chrono>

namespace ulmo {

ReplyRateLimiter::ReplyRateLimiter(Clock& clock, Rate perSender, Rate overall, std::size_t maxSenders)
    : m_clock(clock),
      m_perSender(perSender),
      m_overall(overall),
      m_maxSenders(std::max<std::size_t>(1, maxSenders)),
      m_all{overall.burst, clock.Steady()} {}

void ReplyRateLimiter::Bucket::Refill(SteadyTime now, const Rate& rate) {
  double elapsed = std::chrono::duration<double>(now - last).count();
  last = now;
  // Elapsed time is clamped at zero, so a clock that goes backwards never removes tokens.
  tokens = std::min(rate.burst, tokens + std::max(0.0, elapsed) * rate.perSecond);
}

ReplyRateLimiter::Bucket& ReplyRateLimiter::SenderBucket(const std::string& sender, SteadyTime now) {
  auto found = m_senders.find(sender);
  if (found != m_senders.end()) return found->second;
  // Finding the oldest entry scans every entry, a cost bounded by maxSenders.
  if (m_senders.size() >= m_maxSenders) {
    auto oldest = std::min_element(m_senders.begin(), m_senders.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    m_senders.erase(oldest);
  }
  return m_senders.emplace(sender, Bucket{m_perSender.burst, now}).first->second;
}

double ReplyRateLimiter::FairShare(SteadyTime now, const Bucket& asking) const {
  std::size_t active = 0;
  for (const auto& [address, bucket] : m_senders) {
    // The asking sender always counts even when its last datagram is old, so active is at least
    // one here.
    active += &bucket == &asking || now - bucket.last < kActiveWindow ? 1 : 0;
  }
  double share = m_overall.perSecond / static_cast<double>(std::max<std::size_t>(1, active));
  // For example, 256 per second over 300 active senders gives about 0.85, which is below a
  // per-sender rate of 2.
  return std::min(m_perSender.perSecond, share);
}

bool ReplyRateLimiter::Allow(const std::string& sender) {
  SteadyTime now = m_clock.Steady();
  m_all.Refill(now, m_overall);
  Bucket& own = SenderBucket(sender, now);
  // own.last is read before Refill overwrites it; for a newly made bucket the elapsed time is
  // zero.
  double elapsed = std::max(0.0, std::chrono::duration<double>(now - own.last).count());
  own.share = std::min(1.0, own.share + elapsed * FairShare(now, own));
  own.Refill(now, m_perSender);
  if (own.tokens >= 1.0 && (own.share >= 1.0 || m_all.tokens >= 1.0)) {
    own.tokens -= 1.0;
    (own.share >= 1.0 ? own.share : m_all.tokens) -= 1.0;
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
