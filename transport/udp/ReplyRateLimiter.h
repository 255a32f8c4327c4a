#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "foundation/runtime/Clock.h"

namespace ulmo {

// Token buckets for the discovery replies: one per sender address and one over all of them.
// Anyone on the network can send datagrams, and each one would otherwise cost a reply and a log
// line. A sender is answered while its own bucket has a token and either the overall bucket has
// one or the sender has earned its fair share: the overall rate split between the senders heard
// lately. First come, first served on the overall bucket alone would let many hosts flooding
// together, each under its own limit, take every answer from a headset searching beside them;
// the shares cannot add up to more than the overall rate.
class ReplyRateLimiter {
 public:
  struct Rate {
    double perSecond;
    double burst;
  };

  // At most maxSenders addresses are remembered; the one heard from least recently makes room.
  ReplyRateLimiter(Clock& clock, Rate perSender, Rate overall, std::size_t maxSenders);

  // True when one more answer to this sender fits; false counts the datagram as suppressed.
  bool Allow(const std::string& sender);
  // Datagrams suppressed since the last call.
  std::uint64_t TakeSuppressed();
  std::size_t TrackedSenders() const { return m_senders.size(); }
  // A sender counts towards the split of the overall rate for this long after its last datagram.
  static constexpr std::chrono::seconds kActiveWindow{2};

 private:
  struct Bucket {
    double tokens;
    SteadyTime last;
    double share = 0;  // earned answers that need no overall token; at most one
    void Refill(SteadyTime now, const Rate& rate);
  };
  double FairShare(SteadyTime now, const Bucket& asking) const;
  Bucket& SenderBucket(const std::string& sender, SteadyTime now);

  Clock& m_clock;
  const Rate m_perSender;
  const Rate m_overall;
  const std::size_t m_maxSenders;
  Bucket m_all;
  std::unordered_map<std::string, Bucket> m_senders;
  std::uint64_t m_suppressed = 0;
};

}  // namespace ulmo
