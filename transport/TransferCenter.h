#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/Log.h"
#include "foundation/runtime/SerialQueue.h"
#include "platform/usb/UsbHost.h"
#include "transport/PacketChannel.h"
#include "transport/TransferModule.h"
#include "transport/tcp/TcpLinkSettings.h"
#include "transport/udp/UdpBroadcastListenerSocketImpl.h"

namespace ulmo {

class LinkLog;
class TCPTransferModuleSocketImpl;

// What tells the application's two channels apart.
struct ChannelParameters {
  std::int32_t usbInterface;
  std::uint16_t udpPort;
  std::uint16_t tcpPort;
  Submodules submodule;
  const char* name;
};
inline constexpr ChannelParameters kHubChannel{4, 12650, 12655, Submodules::UlmoHub, "UlmoHubMac"};
inline constexpr ChannelParameters kDeskChannel{3, 13650, 13655, Submodules::UlmoDesk, "UlmoDeskMac"};

// How many bytes of packets may wait on the send queue (the one being written included). A packet
// that does not fit is dropped, except into an empty queue, so any single packet can go out.
// Above `congestedAt` the channel reports itself congested.
struct SendQueueLimits {
  std::size_t limit = 16 * 1024 * 1024;
  std::size_t congestedAt = 2 * 1024 * 1024;
};

struct TransferCenterOptions {
  std::string bindAddress;                     // empty: every interface
  std::unique_ptr<TransferModule> usbModule;   // none: the channel's own USB transport
  std::shared_ptr<UsbHost> usbHost;            // for the channel's own USB transport; none: libusb
  ServerNameProvider serverName;               // none: the shared setting "ServerName"
  ServerNameProvider usbServerName;            // the hub's USB lookup answer; none: the default name
  Clock* clock = nullptr;                      // discovery rate limit, USB liveness; none: system clock
  TcpLinkSettings tcpLink;                     // keep-alive, send time-out, receive bound
  SendQueueLimits sendQueue;
};

// One packet channel to the headset: a TCP transport (with its discovery responder) and a USB
// transport, of which the first to connect owns the channel and carries every packet.
//
//   TransferCenter hub(kHubChannel);
//   hub.SetConnectionTypeCallback(onType);
//   hub.StartConnection(onState, onPacket);
//   hub.SendData(type, 0, channel, bytes, length);
class TransferCenter : public PacketChannel {
 public:
  using Options = TransferCenterOptions;

  TransferCenter(std::int32_t usbInterface, std::uint16_t udpPort, std::uint16_t tcpPort, Submodules submodule,
                 std::string name, Options options = {});
  explicit TransferCenter(const ChannelParameters& parameters, Options options = {});
  // A channel over transports made elsewhere (tests, benchmarks).
  TransferCenter(Submodules submodule, std::string name, std::unique_ptr<TransferModule> tcpModule,
                 std::unique_ptr<TransferModule> usbModule, SendQueueLimits sendQueue = {});
  ~TransferCenter() override;
  TransferCenter(const TransferCenter&) = delete;
  TransferCenter& operator=(const TransferCenter&) = delete;

  void StartConnection(OnConnectionStateChangedCallback onConnectionStateChanged,
                       OnTransferServerDataCallback onTransferServerData) override;
  void SendData(std::int32_t dataType, std::int32_t priority, std::int32_t channel, const void* bytes,
                std::int32_t length) override;
  ConnectionTypes CurrentConnectionType() const override { return CurrentOwner().type; }
  void SetConnectionTypeCallback(ConnectionTypeChangedCallback callback) override;
  void SetTcpAdmission(AdmissionCheck check) override;
  void SetTcpTakeover(TakeoverCheck check) override;
  void SetTcpFirstPacketCheck(FirstPacketCheck check) override;
  void SetTcpPayloadCheck(PayloadCheck check) override;
  std::string TcpPeerAddress() const override;
  void CloseTcpClient() override;
  bool IsSendCongested() const override;

  // A transport claims (its own type) or releases (NONE) the channel. A claim succeeds only on a
  // free channel and starts a new link, whose id goes to `link`; a release only from the transport
  // that owns the channel (or on a free one).
  bool SetConnection(ConnectionTypes type, ConnectionTypes requester, LinkId* link = nullptr);
  // The link that owns the channel now; kNoLink while none does.
  LinkId CurrentLink() const { return CurrentOwner().link; }

  // Ends the transports' threads and links and the send queue; nothing is called back afterwards.
  // The application never stops a channel; tests start and stop many.
  void Stop() override;

  // Returns once every packet queued before the call has been handed to a transport or dropped.
  void DrainSendQueue() { m_sendDataDispatchQueue.sync([] {}); }

  const std::string& SendQueueLabel() const { return m_sendDataDispatchQueue.Label(); }
  // Bytes of packets queued and not yet written, and the most there ever were.
  std::size_t SendQueuedBytes() const { return m_sendQueuedBytes.load(); }
  std::size_t SendQueuedPeak() const { return m_sendQueuedPeak.load(); }
  // The ports bound (tests pass 0 and read the chosen ones here); 0 over injected transports.
  std::uint16_t TcpPort() const;
  std::uint16_t UdpPort() const;
  TransferModule& TcpTransport() { return *m_tcpConnection; }
  TransferModule& UsbTransport() { return *m_usbConnection; }
  // The real TCP transport; none over injected transports.
  TCPTransferModuleSocketImpl* TcpSocketTransport() { return m_tcpSocketImpl; }

 private:
  void Bind(TransferModule& module, const OnConnectionStateChangedCallback& onState,
            const OnTransferServerDataCallback& onData);
  // The owner and the link it serves, read and written as one value.
  struct Owner {
    ConnectionTypes type;
    LinkId link;
  };
  Owner CurrentOwner() const;
  bool ReserveSendRoom(std::size_t bytes);
  void ReleaseSendRoom(std::size_t bytes);
  struct QueuedPacket {
    std::shared_ptr<std::uint8_t[]> bytes;
    std::size_t length;
    Owner stamp;
    // The quiet connection it was queued for: so are the lines about sending it.
    std::shared_ptr<LinkLog> log;
  };
  // The send queue's work: everything queued so far, in order.
  void SendQueued();
  void SendWorker(const TransferModule::PacketBytes* packets, std::size_t count, Owner stamp);
  void Log(LogLevel level, const std::string& message) const;

  const std::string LOG_TAG;
  const Submodules m_submodule;
  std::unique_ptr<TransferModule> m_tcpConnection;
  std::unique_ptr<TransferModule> m_usbConnection;
  TCPTransferModuleSocketImpl* m_tcpSocketImpl = nullptr;  // m_tcpConnection when it is the real one
  SerialQueue m_sendDataDispatchQueue;
  // (link << 8) | raw ConnectionTypes; written under nsLock, read anywhere.
  std::atomic<std::uint64_t> m_connectionType{0};
  LinkId m_lastLink = kNoLink;  // under nsLock
  ConnectionTypeChangedCallback m_onConnectionStateChangedCallback;  // under nsLock
  std::mutex nsLock;
  std::uint64_t noConnectionCount = 0;  // send queue only
  LinkId m_endedLinkLogged = kNoLink;   // send queue only
  const SendQueueLimits m_sendQueueLimits;
  std::atomic<std::size_t> m_sendQueuedBytes{0};
  std::atomic<std::size_t> m_sendQueuedPeak{0};
  std::atomic<bool> m_sendQueueFullLogged{false};
  // Packets waiting for the send queue, which takes all of them at once so a transport can gather
  // small ones into one write.
  std::mutex m_queuedMutex;
  std::vector<QueuedPacket> m_queuedPackets;  // under m_queuedMutex
  bool m_sendScheduled = false;              // under m_queuedMutex
  std::atomic<bool> m_started{false};
  std::mutex m_stopMutex;
  bool m_stopped = false;
};

}  // namespace ulmo
