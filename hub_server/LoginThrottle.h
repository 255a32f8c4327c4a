#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "foundation/runtime/Clock.h"

namespace ulmo {

// Paces keyed logins over the network. The one-time key has only 10000 values, so without a pace a
// peer could try them all in seconds. After a failed keyed attempt (on any connection) the next one
// is answered no sooner than kSpacing later; a connection whose keyed attempts fail kMaxFailures
// times gets no further answers. One attempt may wait for its turn; attempts that arrive while one
// waits are refused.
// Keyless logins (each answered with "Pair required." and two settings writes) are answered at most
// kKeylessBurst at once and then one per kSpacing on each connection; the rest are refused.
class LoginThrottle {
 public:
  static constexpr Duration kSpacing = std::chrono::seconds(1);
  static constexpr int kMaxFailures = 5;
  static constexpr int kKeylessBurst = 3;

  enum class Verdict { Now, Later, Refused };
  struct Decision {
    Verdict verdict = Verdict::Now;
    Duration wait{};            // for Later: how long the attempt has to wait
    bool firstRefusal = false;  // for Refused: the first refusal on this connection
  };

  explicit LoginThrottle(Clock& clock) : m_clock(clock) {}

  // A keyed attempt arrived on the connection (a link's number; a new number starts a fresh count).
  Decision Admit(std::uint64_t connection);
  // The admitted attempt has been answered. True when the connection has now failed too often and
  // should be closed.
  bool Answered(std::uint64_t connection, bool failed);
  // A keyless attempt arrived on the connection: Now or Refused.
  Decision AdmitKeyless(std::uint64_t connection);

 private:
  void SwitchToLocked(std::uint64_t connection);

  Clock& m_clock;
  std::mutex m_mutex;
  SteadyTime m_nextAttempt{};
  std::uint64_t m_connection = 0;
  int m_failures = 0;
  bool m_waiting = false;
  bool m_refusalSeen = false;
  int m_keylessTokens = kKeylessBurst;
  SteadyTime m_keylessRefilled{};
  bool m_keylessRefusalSeen = false;
};

}  // namespace ulmo
