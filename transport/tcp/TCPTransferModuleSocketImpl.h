#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/log/Log.h"
#include "foundation/log/LogRepeatLimiter.h"
#include "foundation/runtime/SerialQueue.h"
#include "transport/TransferModule.h"
#include "transport/net/SocketHandle.h"
#include "transport/tcp/TcpLinkSettings.h"
#include "transport/tcp/TcpPendingConnections.h"
#include "transport/tcp/TcpStreamFramer.h"
#include "transport/udp/UdpBroadcastListenerSocketImpl.h"

namespace ulmo {

class ReconnectLogLimiter;

// The channel's network transport: a TCP server that serves one headset at a time and owns the
// channel's discovery responder. Where the owner allows takeovers, connections that come while a
// client is served wait among the pending connections until their first packet shows a headset;
// otherwise they wait in the listen backlog.
//
// Threads: the listener queue accepts and claims; one receive thread per client cuts packets;
// the processing queue delivers them to the owner, reports the link state and ends the link
// (Disconnect), so the owner sees connect, packets and disconnect strictly in that order.
//
// A link is bounded both ways: the receive thread stops reading while too much waits for the
// owner, a write that stalls past the send time-out drops the link, and keep-alive notices a peer
// that vanished.
class TCPTransferModuleSocketImpl : public TransferModule {
 public:
  struct Options {
    std::string bindAddress;  // empty: every interface
    UdpBroadcastListenerSocketImpl::Options discovery;  // its bindAddress is taken from above
    TcpLinkSettings link;
  };

  TCPTransferModuleSocketImpl(std::uint16_t udpPort, std::uint16_t tcpPort, Submodules submodule, std::string tag,
                              Options options);
  ~TCPTransferModuleSocketImpl() override;

  ConnectionTypes Type() const override { return ConnectionTypes::TCP; }
  // Starts the discovery responder and the wait for a client.
  void Start() override;
  void SendData(const std::uint8_t* bytes, std::size_t length, LinkId link) override;
  // The packets go out in one gathered write where the socket takes them.
  void SendBatch(const PacketBytes* packets, std::size_t count, LinkId link) override;
  void Stop() override;

  // Asked for every accepted client before it may claim the channel; set before Start.
  void SetAdmission(AdmissionCheck check);
  // Asked while a client is served (and has been for kTakeoverGrace) and a waiting connection has
  // shown itself a headset; true closes the served client so the waiting one is taken. Set before
  // Start.
  void SetTakeover(TakeoverCheck check);
  // Which first packets show a headset (see PacketChannel); none takes any whole packet. Set
  // before Start.
  void SetFirstPacketCheck(FirstPacketCheck check);
  // Which large packets are read at all (see PacketChannel); set before Start.
  void SetPayloadCheck(PayloadCheck check);
  // Drops the client being served; its receive loop ends and the link is reported down as usual.
  void CloseClient();
  // Dotted address of the client being served; empty when there is none.
  std::string PeerAddress() const;
  std::uint16_t TcpPort() const;
  std::uint16_t UdpPort() const;
  // The client's socket number, -1 when there is none.
  int TcpDataSocket() const;
  // Received bytes handed to the processing queue and not yet delivered, and the most there ever were.
  std::size_t ReceiveQueuedBytes() const;
  std::size_t ReceiveQueuedPeak() const;

  // The channel's discovery responder; none only after a failed construction of it.
  UdpBroadcastListenerSocketImpl* Discovery() const { return m_udpBroadcast.get(); }

  static constexpr std::size_t kReceiveBufferSize = 65536;
  // A served client cannot be displaced this soon after it was taken: a real headset logs in
  // within milliseconds of connecting, a stranger holds the channel about this long at most.
  static constexpr std::chrono::milliseconds kTakeoverGrace{500};
  // How often the listener asks again whether a headset's waiting connection may displace the
  // served client.
  static constexpr std::chrono::milliseconds kTakeoverPoll{100};
  // A failed accept is tried again after this pause, doubled up to the maximum while it keeps failing
  // (a full descriptor table fails every accept until something is closed).
  static constexpr std::chrono::milliseconds kAcceptBackoffFirst{50};
  static constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

 private:
  void StartListen();
  // One turn of the listener queue: serves, takes in or reads the connections that are ready,
  // then queues the next turn.
  void ListenStep();
  // Accepts one connection: served at once on a free channel, otherwise kept pending (or left in
  // the backlog where there are no takeovers). False when the accept failed.
  bool AcceptConnection(bool serving, bool takeovers);
  // Claims the channel for the connection and starts its receive loop, which begins with the
  // bytes it already sent.
  void Serve(TcpPendingConnections::Connection connection);
  // Closes a pending connection that is not served, with its reason on its own lines.
  void CloseWaiting(TcpPendingConnections::Dropped dropped);
  // While a headset's connection waits: closes the served client when the takeover check allows.
  void DisplaceHolderForWaitingHeadset();
  bool Serving() const;
  void ReceiveDataLoop(SharedSocket socket, std::vector<std::uint8_t> firstBytes);
  // Delivers what the framer cut; false when the stream cannot go on.
  bool HandleFramed(TcpStreamFramer::Result result, LogRepeatLimiter& repeats);
  void Disconnect();
  // Arms the report of the lines that quiet connections held back, unless it is armed already.
  void ReportHeldBackLater();
  // Takes the client's socket out of use and wakes whoever is blocked on it.
  void ShutDownDataSocket();
  void JoinReadThread();
  void DeliverBatch(TcpStreamFramer::Batch batch);
  // Blocks while more than the limit waits for the owner, unless the link is ending.
  void WaitForReceiveRoom(const SocketHandle& socket, bool* pauseLogged);
  void ReceiveDone(std::size_t bytes);
  void WakeReceiver();
  void EnableBroadcastResponse(bool allow);
  void Log(LogLevel level, const std::string& message) const;

  std::unique_ptr<UdpBroadcastListenerSocketImpl> m_udpBroadcast;
  int m_tcpListenerSocket = -1;
  std::uint16_t m_tcpPort = 0;  // as bound

  mutable std::mutex m_socketMutex;
  SharedSocket m_tcpDataSocket;  // the served client; writers take a reference for each write
  LinkId m_link = kNoLink;       // the channel's link that the served client claimed
  std::condition_variable m_linkInstalled;
  std::string m_peerAddress;

  const TcpLinkSettings m_linkSettings;
  LinkId m_failedLink = kNoLink;  // send queue only: the link whose failed write was logged

  mutable std::mutex m_receiveMutex;
  std::condition_variable m_receiveCv;
  std::size_t m_receiveQueuedBytes = 0;
  std::size_t m_receiveQueuedPeak = 0;

  std::mutex m_threadMutex;
  std::thread m_readTcpDataThread;
  std::future<void> m_readTcpDataThreadDone;
  std::atomic<bool> m_runReadTcpDataThread{false};

  const std::string LOG_TAG;
  const Submodules m_submodule;
  // Limits the lines of connections from a peer that keeps reconnecting before login; none for a
  // channel whose lines are all written.
  const std::shared_ptr<ReconnectLogLimiter> m_reconnectLog;
  std::atomic<bool> m_heldBackReportArmed{false};

  std::mutex m_admissionMutex;
  AdmissionCheck m_admission;
  TakeoverCheck m_takeover;  // under m_admissionMutex
  FirstPacketCheck m_firstPacketCheck;  // under m_admissionMutex
  PayloadCheck m_payloadCheck;  // under m_admissionMutex

  std::chrono::milliseconds m_acceptBackoff = kAcceptBackoffFirst;  // listener queue only
  TcpPendingConnections m_pending;                                   // listener queue only
  std::chrono::steady_clock::time_point m_servedSince;               // listener queue only
  bool m_serving = false;  // under m_socketMutex: a client holds the channel until its Disconnect
  WakeEvent m_listenWake;  // a served client's link has ended
  WakeEvent m_stopWake;
  std::atomic<bool> m_stopping{false};
  std::mutex m_stopMutex;

  // Declared last: destroyed (stopped) first, while everything their work touches still exists.
  SerialQueue m_tcpProcessDataQueue;
  SerialQueue m_listenerDispatchQueue;
};

}  // namespace ulmo
