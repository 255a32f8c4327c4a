#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "transport/PacketChannel.h"

namespace ulmo {

// One transport of a channel (TCP, USB) as TransferCenter drives it. The channel fills the three
// callbacks before Start and never changes them afterwards, so the transport reads them from its own
// threads without a lock.
class TransferModule {
 public:
  using LinkStateCallback = std::function<void(bool connected)>;
  using PacketCallback = std::function<void(std::int32_t dataType, std::int32_t dataChannel,
                                            const std::uint8_t* data, std::int32_t length)>;
  // Claims (own type) or releases (NONE) the channel; true when the channel took the request. A
  // granted claim starts a new link and writes its id to `link` (when given).
  using ClaimCallback = std::function<bool(ConnectionTypes type, LinkId* link)>;

  virtual ~TransferModule() = default;

  // The case this transport claims the channel with.
  virtual ConnectionTypes Type() const = 0;
  // Arms the transport: from here on it may claim the channel and deliver packets.
  virtual void Start() = 0;
  // Writes one whole packet (header included) on the link it was queued for; called on the
  // channel's send queue only. A packet whose link is not the one the transport serves now is
  // dropped: a packet meant for a client that left must never reach the next one.
  virtual void SendData(const std::uint8_t* bytes, std::size_t length, LinkId link) = 0;
  // One whole packet as SendBatch takes it.
  struct PacketBytes {
    const std::uint8_t* bytes;
    std::size_t length;
  };
  // Writes packets queued one after the other for the same link, in order, as SendData would one by
  // one; a transport that can gather them into fewer writes does so.
  virtual void SendBatch(const PacketBytes* packets, std::size_t count, LinkId link) {
    for (std::size_t i = 0; i < count; ++i) SendData(packets[i].bytes, packets[i].length, link);
  }
  // Ends every thread and link of the transport and waits for them; no callback runs afterwards.
  // Idempotent.
  virtual void Stop() = 0;

  // The owner's link-state callback; called only for a link that owns the channel, through the
  // transport's processing queue, so it is ordered with the packets of that link.
  LinkStateCallback OnConnectionStateChangedCallback;
  // The owner's receive callback, on the transport's serial processing queue.
  PacketCallback OnTransferServerDataCallback;
  // The channel's SetConnection, bound to this transport as the requester.
  ClaimCallback OnReceiveConnectionCallback;
};

}  // namespace ulmo
