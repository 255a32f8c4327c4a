#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/log/Log.h"
#include "foundation/runtime/SerialQueue.h"
#include "transport/PacketChannel.h"
#include "transport/TransferModule.h"
#include "transport/udp/UdpBroadcastListenerSocketImpl.h"

namespace ulmo {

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

struct TransferCenterOptions {
  std::string bindAddress;                     // empty: every interface
  std::unique_ptr<TransferModule> usbModule;   // none: the channel's own USB transport
  ServerNameProvider serverName;               // none: the shared setting "ServerName"
  Clock* clock = nullptr;                      // for the discovery rate limit; none: system clock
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
                 std::unique_ptr<TransferModule> usbModule);
  ~TransferCenter() override;
  TransferCenter(const TransferCenter&) = delete;
  TransferCenter& operator=(const TransferCenter&) = delete;

  void StartConnection(OnConnectionStateChangedCallback onConnectionStateChanged,
                       OnTransferServerDataCallback onTransferServerData) override;
  void SendData(std::int32_t dataType, std::int32_t priority, std::int32_t channel, const void* bytes,
                std::int32_t length) override;
  ConnectionTypes CurrentConnectionType() const override { return m_connectionType.load(); }
  void SetConnectionTypeCallback(ConnectionTypeChangedCallback callback) override;
  void SetTcpAdmission(AdmissionCheck check) override;
  std::string TcpPeerAddress() const override;
  void CloseTcpClient() override;

  // A transport claims (its own type) or releases (NONE) the channel. A claim succeeds only on a
  // free channel; a release only from the transport that owns the channel (or on a free one).
  bool SetConnection(ConnectionTypes type, ConnectionTypes requester);

  // Ends the transports' threads and links and the send queue; nothing is called back afterwards.
  // The application never stops a channel; tests start and stop many.
  void Stop() override;

  // Returns once every packet queued before the call has been handed to a transport or dropped.
  void DrainSendQueue() { m_sendDataDispatchQueue.sync([] {}); }

  const std::string& SendQueueLabel() const { return m_sendDataDispatchQueue.Label(); }
  // The ports bound (tests pass 0 and read the chosen ones here); 0 over injected transports.
  std::uint16_t TcpPort() const;
  std::uint16_t UdpPort() const;
  TransferModule& TcpTransport() { return *m_tcpConnection; }
  TransferModule& UsbTransport() { return *m_usbConnection; }

 private:
  void Bind(TransferModule& module, const OnConnectionStateChangedCallback& onState,
            const OnTransferServerDataCallback& onData);
  void SendWorker(const std::uint8_t* packet, std::size_t length);
  void Log(LogLevel level, const std::string& message) const;

  const std::string LOG_TAG;
  const Submodules m_submodule;
  std::unique_ptr<TransferModule> m_tcpConnection;
  std::unique_ptr<TransferModule> m_usbConnection;
  TCPTransferModuleSocketImpl* m_tcpSocketImpl = nullptr;  // m_tcpConnection when it is the real one
  SerialQueue m_sendDataDispatchQueue;
  std::atomic<ConnectionTypes> m_connectionType{ConnectionTypes::NONE};
  ConnectionTypeChangedCallback m_onConnectionStateChangedCallback;  // under nsLock
  std::mutex nsLock;
  std::uint64_t noConnectionCount = 0;  // send queue only
  std::atomic<bool> m_started{false};
  std::mutex m_stopMutex;
  bool m_stopped = false;
};

}  // namespace ulmo
