#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "foundation/runtime/Clock.h"

namespace ulmo {

// Token buckets for the discovery replies: one per sender address and one over all of them.
// Anyone on the network can send datagrams, and each one would otherwise cost a reply and a log
// line; a bucket per sender keeps one flooding host from using up the answers that a headset
// searching at the same time needs, and the overall bucket caps what many senders together get.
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

 private:
  struct Bucket {
    double tokens;
    SteadyTime last;
    void Refill(SteadyTime now, const Rate& rate);
  };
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
