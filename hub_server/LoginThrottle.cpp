/*
 * Keeps one set of counters for the latest connection number seen, plus one pace time that every
 * connection shares, all under one mutex. Admit and AdmitKeyless first switch the counters to the
 * caller's connection. Answered then reports the outcome of an admitted keyed attempt and pushes
 * the shared pace back on failure.
 */
#include "hub_server/LoginThrottle.h"

#include <algorithm>

namespace ulmo {

void LoginThrottle::SwitchToLocked(std::uint64_t connection) {
  // Only a different number resets; m_nextAttempt is left alone, so a new connection still waits
  // out the pace that an earlier failure set.
  if (connection == m_connection) return;
  m_connection = connection;
  m_failures = 0;
  m_waiting = false;
  m_refusalSeen = false;
  m_keylessTokens = kKeylessBurst;
  m_keylessRefilled = m_clock.Steady();
  m_keylessRefusalSeen = false;
}

LoginThrottle::Decision LoginThrottle::Admit(std::uint64_t connection) {
  std::lock_guard lock(m_mutex);
  SwitchToLocked(connection);
  Decision decision;
  if (m_failures >= kMaxFailures || m_waiting) {
    decision.verdict = Verdict::Refused;
    decision.firstRefusal = !m_refusalSeen;
    m_refusalSeen = true;
    return decision;
  }
  SteadyTime now = m_clock.Steady();
  // Past the pace means Now; otherwise this attempt becomes the one waiter, and later attempts are
  // refused until Answered clears m_waiting.
  if (now >= m_nextAttempt) return decision;
  m_waiting = true;
  decision.verdict = Verdict::Later;
  decision.wait = m_nextAttempt - now;
  return decision;
}

bool LoginThrottle::Answered(std::uint64_t connection, bool failed) {
  std::lock_guard lock(m_mutex);
  if (failed) m_nextAttempt = m_clock.Steady() + kSpacing;
  if (connection != m_connection) return false;
  m_waiting = false;
  if (failed) ++m_failures;
  return m_failures >= kMaxFailures;
}

LoginThrottle::Decision LoginThrottle::AdmitKeyless(std::uint64_t connection) {
  std::lock_guard lock(m_mutex);
  SwitchToLocked(connection);
  SteadyTime now = m_clock.Steady();
  // Counts whole spacings since the last refill. E.g. tokens 0, refilled at 0 s, now 2.5 s: earned
  // 2, tokens 2, refilled 2 s, so the half second counts toward the next token.
  auto earned = (now - m_keylessRefilled) / kSpacing;
  if (earned > 0) {
    m_keylessTokens = static_cast<int>(std::min<decltype(earned)>(kKeylessBurst, m_keylessTokens + earned));
    m_keylessRefilled = m_keylessTokens == kKeylessBurst ? now : m_keylessRefilled + earned * kSpacing;
  }
  Decision decision;
  if (m_keylessTokens > 0) {
    --m_keylessTokens;
    // Taking from a full bucket starts the refill clock now, so idle time while full earns
    // nothing.
    if (m_keylessTokens == kKeylessBurst - 1) m_keylessRefilled = now;
    return decision;
  }
  decision.verdict = Verdict::Refused;
  decision.firstRefusal = !m_keylessRefusalSeen;
  m_keylessRefusalSeen = true;
  return decision;
}

}  // namespace ulmo
