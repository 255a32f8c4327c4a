#pragma once

#include <chrono>
#include <cstddef>

namespace ulmo {

// How soon a peer that vanished without closing (radio lost, battery out) is noticed: probes after
// `idle` without traffic, every `interval`, `count` of them unanswered end the link; data left
// unacknowledged for `userTimeout` ends it as well.
struct KeepAliveSettings {
  std::chrono::seconds idle{10};
  std::chrono::seconds interval{5};
  int count = 3;
  std::chrono::milliseconds userTimeout{25000};
};

// What bounds one TCP client's link: how a silent peer is noticed, how long a write may stall, and
// how much received data may wait for the owner before the transport stops reading (the peer's
// sends then block in its own TCP stack instead of growing our memory).
struct TcpLinkSettings {
  KeepAliveSettings keepAlive;
  std::chrono::milliseconds sendTimeout{10000};
  std::size_t receiveQueueLimit = 4 * 1024 * 1024;
};

}  // namespace ulmo
