#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/link/ConnectionTypes.h"

namespace ulmo {

// One link of a channel: numbered from 1 as transports claim the channel, never reused; 0 is none.
using LinkId = std::uint64_t;
inline constexpr LinkId kNoLink = 0;

// A packet arrived: data type, data channel, payload (valid during the call only), its length, and
// the transport that delivered it.
using OnTransferServerDataCallback = std::function<void(std::int32_t dataType, std::int32_t dataChannel,
                                                        const std::uint8_t* data, std::int32_t length,
                                                        ConnectionTypes via)>;
// A transport's own link came up (true) or ended (false). Reported only for a link that owned the
// channel, through the same processing queue as that transport's packets.
using OnConnectionStateChangedCallback = std::function<void(bool connected, ConnectionTypes via)>;
// The channel's owner changed (or was reset to NONE). Runs with the channel's lock held: it must
// not call back into the channel's claim/release.
using ConnectionTypeChangedCallback = std::function<void(ConnectionTypes type)>;
// Asked before a TCP client may claim the channel; false refuses and closes the client.
using AdmissionCheck = std::function<bool(const std::string& peerAddress)>;
// Asked while a TCP client holds the channel and a waiting connection has shown itself a headset:
// true closes the holder, so the waiting one is served next.
using TakeoverCheck = std::function<bool()>;
// Asked for the first packet of a TCP connection that came while another client holds the
// channel: true when it shows a headset (it may then displace the holder); false closes it.
using FirstPacketCheck = std::function<bool(std::int32_t dataType, const std::uint8_t* data, std::int32_t length)>;
// Asked when a TCP packet's header announces a large payload: false skips the payload while it is
// read instead of buffering it (the owner would drop it anyway).
using PayloadCheck = std::function<bool(std::int32_t dataType, std::int64_t length)>;

// One packet channel to the headset, as its owner sees it. TransferCenter is the real one;
// owners take a PacketChannel so their tests can use a fake.
class PacketChannel {
 public:
  virtual ~PacketChannel() = default;

  // Installs the owner's callbacks and arms every transport. Called once.
  virtual void StartConnection(OnConnectionStateChangedCallback onConnectionStateChanged,
                               OnTransferServerDataCallback onTransferServerData) = 0;
  // Queues one packet; the bytes are copied before the call returns.
  virtual void SendData(std::int32_t dataType, std::int32_t priority, std::int32_t channel,
                        const void* bytes, std::int32_t length) = 0;
  // m_connectionType.
  virtual ConnectionTypes CurrentConnectionType() const = 0;
  // m_onConnectionStateChangedCallback; set before StartConnection.
  virtual void SetConnectionTypeCallback(ConnectionTypeChangedCallback callback) = 0;
  // Admission of TCP clients; set before StartConnection. None admits everyone.
  virtual void SetTcpAdmission(AdmissionCheck check) = 0;
  // Whether a headset's waiting TCP connection may displace the client being served; set before
  // StartConnection. None (the default) lets waiting connections wait until the holder leaves.
  virtual void SetTcpTakeover(TakeoverCheck) {}
  // Which first packets of a waiting TCP connection show a headset; set before StartConnection.
  virtual void SetTcpFirstPacketCheck(FirstPacketCheck) {}
  // Which large TCP packets are read at all; set before StartConnection. None keeps every packet.
  virtual void SetTcpPayloadCheck(PayloadCheck check) { (void)check; }
  // Numeric address of the TCP client that owns the channel, empty when none does.
  virtual std::string TcpPeerAddress() const = 0;
  // Drops the TCP client being served, if any; its link ends through the usual disconnect report.
  virtual void CloseTcpClient() = 0;
  // True while the packets waiting to be written have piled up past the channel's mark: a sender
  // of data that can be skipped (video frames) leaves its packet out rather than queue it.
  virtual bool IsSendCongested() const = 0;
  // Ends the transports and the send worker: no callback runs once it returns. Idempotent.
  virtual void Stop() {}
};

}  // namespace ulmo
