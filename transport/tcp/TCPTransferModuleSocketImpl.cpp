#include "transport/tcp/TCPTransferModuleSocketImpl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "foundation/log/LogRepeatLimiter.h"
#include "foundation/log/ReconnectLogLimiter.h"
#include "foundation/runtime/Thread.h"
#include "transport/TransferHeader.h"
#include "transport/tcp/TcpSockets.h"

namespace ulmo {

TCPTransferModuleSocketImpl::TCPTransferModuleSocketImpl(std::uint16_t udpPort, std::uint16_t tcpPort,
                                                         Submodules submodule, std::string tag, Options options)
    : m_linkSettings(options.link),
      LOG_TAG(std::move(tag)),
      m_submodule(submodule),
      // Only the hub channel has a login, which ends a connection's quiet state.
      m_reconnectLog(submodule == Submodules::UlmoHub
                         ? std::make_shared<ReconnectLogLimiter>(ReconnectLogLimiter::Limits{})
                         : nullptr),
      m_tcpProcessDataQueue("com.ulmohub.tcpprocessdataqueue"),
      m_listenerDispatchQueue("com.ulmohub.connectionlistenerdispatchqueue") {
  options.discovery.bindAddress = options.bindAddress;
  m_udpBroadcast = std::make_unique<UdpBroadcastListenerSocketImpl>(udpPort, submodule, LOG_TAG,
                                                                    std::move(options.discovery));
  m_tcpListenerSocket = CreateTcpListenSocket(tcpPort, options.bindAddress);
  if (m_tcpListenerSocket < 0) Log(LogLevel::error, "Tcp Socket create failed");
  // The reply names the port actually bound, which differs from tcpPort only when that was 0.
  m_tcpPort = m_tcpListenerSocket >= 0 ? LocalPort(m_tcpListenerSocket) : tcpPort;
  m_udpBroadcast->SetResponsePort(std::to_string(m_tcpPort));
}

TCPTransferModuleSocketImpl::~TCPTransferModuleSocketImpl() { Stop(); }

void TCPTransferModuleSocketImpl::Log(LogLevel level, const std::string& message) const {
  WriteLog(m_submodule, level, message, LOG_TAG);
}

void TCPTransferModuleSocketImpl::Start() {
  if (m_udpBroadcast) m_udpBroadcast->Start();
  StartListen();
}

void TCPTransferModuleSocketImpl::SetAdmission(AdmissionCheck check) {
  std::lock_guard lock(m_admissionMutex);
  m_admission = std::move(check);
}

void TCPTransferModuleSocketImpl::SetTakeover(TakeoverCheck check) {
  std::lock_guard lock(m_admissionMutex);
  m_takeover = std::move(check);
}

void TCPTransferModuleSocketImpl::SetFirstPacketCheck(FirstPacketCheck check) {
  std::lock_guard lock(m_admissionMutex);
  m_firstPacketCheck = std::move(check);
}

void TCPTransferModuleSocketImpl::SetPayloadCheck(PayloadCheck check) {
  std::lock_guard lock(m_admissionMutex);
  m_payloadCheck = std::move(check);
}

std::string TCPTransferModuleSocketImpl::PeerAddress() const {
  std::lock_guard lock(m_socketMutex);
  return m_peerAddress;
}

int TCPTransferModuleSocketImpl::TcpDataSocket() const {
  std::lock_guard lock(m_socketMutex);
  return m_tcpDataSocket ? m_tcpDataSocket->Fd() : -1;
}

std::size_t TCPTransferModuleSocketImpl::ReceiveQueuedBytes() const {
  std::lock_guard lock(m_receiveMutex);
  return m_receiveQueuedBytes;
}

std::size_t TCPTransferModuleSocketImpl::ReceiveQueuedPeak() const {
  std::lock_guard lock(m_receiveMutex);
  return m_receiveQueuedPeak;
}

std::uint16_t TCPTransferModuleSocketImpl::TcpPort() const { return m_tcpPort; }

std::uint16_t TCPTransferModuleSocketImpl::UdpPort() const { return m_udpBroadcast ? m_udpBroadcast->Port() : 0; }

void TCPTransferModuleSocketImpl::EnableBroadcastResponse(bool allow) {
  if (!m_udpBroadcast) return;
  m_udpBroadcast->m_isAllowResponse = allow;
  Log(LogLevel::info, allow ? "Enable broadcast response" : "Disable broadcast response");
}

void TCPTransferModuleSocketImpl::StartListen() {
  m_listenerDispatchQueue.async([this] { ListenStep(); });
}

bool TCPTransferModuleSocketImpl::Serving() const {
  std::lock_guard lock(m_socketMutex);
  return m_serving;
}

void TCPTransferModuleSocketImpl::ListenStep() {
  if (m_stopping) return;
  if (m_tcpListenerSocket < 0) {
    // Without a listen socket nothing would ever change: say so once and rest.
    Log(LogLevel::error, "Wait for new connection failed");
    return;
  }
  auto now = std::chrono::steady_clock::now();
  for (auto& dropped : m_pending.Expire(now)) CloseWaiting(std::move(dropped));
  bool takeovers;
  FirstPacketCheck check;
  {
    std::lock_guard lock(m_admissionMutex);
    takeovers = static_cast<bool>(m_takeover);
    check = m_firstPacketCheck;
  }
  bool serving = Serving();
  if (!serving && m_pending.HasProven()) {
    std::vector<TcpPendingConnections::Dropped> older;
    auto next = m_pending.TakeNewestProven(&older);
    for (auto& dropped : older) CloseWaiting(std::move(dropped));
    Serve(std::move(*next));
    StartListen();
    return;
  }
  int timeoutMs = -1;
  if (serving && m_pending.HasProven()) {
    DisplaceHolderForWaitingHeadset();
    timeoutMs = static_cast<int>(kTakeoverPoll.count());
  }
  // Without takeovers a served client keeps the others in the backlog, as a plain server would.
  int listenFd = !serving || takeovers ? m_tcpListenerSocket : -1;
  bool listenReadable = false;
  std::vector<int> readable = m_pending.Wait(listenFd, {&m_stopWake, &m_listenWake}, timeoutMs, &listenReadable, now);
  if (m_stopping) return;
  m_listenWake.Clear();
  for (int fd : readable) {
    if (auto dropped = m_pending.Read(fd, check)) CloseWaiting(std::move(*dropped));
  }
  if (listenReadable && !AcceptConnection(serving, takeovers)) {
    // Without a listen socket nothing would ever change; otherwise the cause (aborted handshake,
    // no free descriptor) is passing, and the listener must not stay down because of it.
    if (m_tcpListenerSocket < 0) return;
    m_listenerDispatchQueue.after(m_acceptBackoff, [this] { ListenStep(); });
    m_acceptBackoff = std::min(m_acceptBackoff * 2, kAcceptBackoffMax);
    return;
  }
  StartListen();
}

bool TCPTransferModuleSocketImpl::AcceptConnection(bool serving, bool takeovers) {
  TcpPendingConnections::Connection connection;
  // Never waits here: the pending connections and the wake-ups must be looked at meanwhile.
  connection.fd = AcceptReady(m_tcpListenerSocket, &connection.peerAddress, &connection.peerPort);
  if (connection.fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (m_stopping) {
    CloseTcpSocket(connection.fd);
    return true;
  }
  if (connection.fd < 0) {
    Log(LogLevel::error, "Wait for new connection failed");
    return false;
  }
  m_acceptBackoff = kAcceptBackoffFirst;
  connection.acceptedAt = std::chrono::steady_clock::now();
  // From here on the lines are this connection's: a peer reconnecting in a loop before login has
  // them limited, in every layer, so it cannot roll the log history away.
  connection.log = m_reconnectLog ? m_reconnectLog->Accepted(connection.peerAddress) : nullptr;
  LinkLog::Scope scope(connection.log);
  const int fd = connection.fd;
  Log(LogLevel::info, "New connection " + std::to_string(fd) + " from " + std::to_string(connection.peerPort));
  // Without it a headset that vanished (radio lost, battery out) would hold the channel for ever.
  if (!SetKeepAlive(fd, m_linkSettings.keepAlive)) {
    Log(LogLevel::warning, "Keep-alive could not be set on the connection, error " + std::to_string(errno));
  }

  AdmissionCheck admission;
  {
    std::lock_guard lock(m_admissionMutex);
    admission = m_admission;
  }
  if (admission && !admission(connection.peerAddress)) {
    Log(LogLevel::warning, "Connection from " + connection.peerAddress + " refused by the admission check");
    CloseTcpSocket(fd);
    if (LinkLog::QuietCurrent()) ReportHeldBackLater();
    return true;
  }
  if (!serving || !takeovers) {
    Serve(std::move(connection));
    return true;
  }
  Log(LogLevel::info, "Connection " + std::to_string(fd) +
                          " waits: another client is served, and only a headset's login or pairing request may "
                          "take its place");
  if (auto dropped = m_pending.Add(std::move(connection))) CloseWaiting(std::move(*dropped));
  return true;
}

void TCPTransferModuleSocketImpl::CloseWaiting(TcpPendingConnections::Dropped dropped) {
  LinkLog::Scope scope(dropped.connection.log);
  Log(LogLevel::warning, "Close the waiting connection " + std::to_string(dropped.connection.fd) + ": " + dropped.reason);
  CloseTcpSocket(dropped.connection.fd);
  if (LinkLog::QuietCurrent()) ReportHeldBackLater();
}

void TCPTransferModuleSocketImpl::DisplaceHolderForWaitingHeadset() {
  if (std::chrono::steady_clock::now() - m_servedSince < kTakeoverGrace) return;
  TakeoverCheck check;
  {
    std::lock_guard lock(m_admissionMutex);
    check = m_takeover;
  }
  if (!check || !check()) return;
  SharedSocket holder;
  {
    std::lock_guard lock(m_socketMutex);
    holder = m_tcpDataSocket;
  }
  // Already being closed: its Disconnect wakes the listener.
  if (!holder || holder->IsShutDown()) return;
  Log(LogLevel::warning, "Close the TCP client: a headset's connection waits and this one has not logged in");
  // The receive loop ends and Disconnect then wakes the listener, which serves the waiting one.
  ShutDownDataSocket();
}

void TCPTransferModuleSocketImpl::Serve(TcpPendingConnections::Connection connection) {
  LinkLog::Scope scope(connection.log);
  const int fd = connection.fd;
  EnableBroadcastResponse(false);
  LinkId link = kNoLink;
  bool claimed = !OnReceiveConnectionCallback || OnReceiveConnectionCallback(ConnectionTypes::TCP, &link);
  if (!claimed) {
    CloseTcpSocket(fd);
    EnableBroadcastResponse(true);
    return;
  }

  auto socket = std::make_shared<SocketHandle>(fd);
  {
    std::lock_guard lock(m_socketMutex);
    m_tcpDataSocket = socket;
    m_link = link;
    m_peerAddress = connection.peerAddress;
    m_serving = true;
  }
  m_servedSince = std::chrono::steady_clock::now();
  m_linkInstalled.notify_all();
  m_runReadTcpDataThread = true;
  m_tcpProcessDataQueue.async(LinkLog::Bind([this] {
    if (OnConnectionStateChangedCallback) OnConnectionStateChangedCallback(true);
  }));

  std::lock_guard lock(m_threadMutex);
  std::promise<void> done;
  m_readTcpDataThreadDone = done.get_future();
  m_readTcpDataThread = std::thread(LinkLog::Bind(
      [this, socket, firstBytes = std::move(connection.bytes), done = std::move(done)]() mutable {
        SetCurrentThreadName("TcpReceivedDataLoop");
        ReceiveDataLoop(std::move(socket), std::move(firstBytes));
        done.set_value();
      }));
}

bool TCPTransferModuleSocketImpl::HandleFramed(TcpStreamFramer::Result result, LogRepeatLimiter& repeats) {
  for (const auto& skipped : result.discarded) {
    WriteLogLimited(repeats, "Skip large packet", m_submodule, LogLevel::warning,
                    "Skip packet " + std::to_string(skipped.dataType) + " of " + std::to_string(skipped.length) +
                        " bytes unread: the channel does not take it",
                    LOG_TAG);
  }
  if (!result.batch.packets.empty()) DeliverBatch(std::move(result.batch));
  // After a rejected header the stream has no trustworthy packet boundary left: end the link
  // rather than guess where the next header starts.
  if (result.status == TcpStreamFramer::Status::BadCheckBytes) {
    Log(LogLevel::warning, "TCP transfer header check byte is not valid, it should not happened");
    return false;
  }
  if (result.status == TcpStreamFramer::Status::BadLength) {
    Log(LogLevel::warning, "TCP transfer header data length is not valid " + std::to_string(result.badLength));
    return false;
  }
  return true;
}

void TCPTransferModuleSocketImpl::ReceiveDataLoop(SharedSocket socket, std::vector<std::uint8_t> firstBytes) {
  Log(LogLevel::info, "Start receive data loop");
  if (!m_runReadTcpDataThread) return;
  PayloadCheck check;
  {
    std::lock_guard lock(m_admissionMutex);
    check = m_payloadCheck;
  }
  TcpStreamFramer framer(kMaxReceivedPayload, std::move(check));
  // A peer can send turned-down packets without end: their lines are limited for this link.
  LogRepeatLimiter repeats;
  bool pauseLogged = false;
  bool endedElsewhere = false;
  // The first packet of a connection that waited was read while it waited.
  bool go = firstBytes.empty() || HandleFramed(framer.Feed(firstBytes.data(), firstBytes.size()), repeats);
  while (go) {
    WaitForReceiveRoom(*socket, &pauseLogged);
    std::uint8_t* room = framer.Prepare(kReceiveBufferSize);
    ssize_t n = RecvWithTimeout(socket->Fd(), room, kReceiveBufferSize, 0);
    if (n < 1) {
      int error = errno;
      if (!m_stopping) {
        Log(LogLevel::error, "Receive data failed, error " + std::to_string(n));
        if (n < 0 && error == ETIMEDOUT) {
          Log(LogLevel::error, "The peer stopped answering keep-alive probes, the link is dropped");
        }
      }
      break;
    }
    if (!HandleFramed(framer.Commit(static_cast<std::size_t>(n)), repeats)) break;
    // The link is being ended elsewhere (Disconnect or Stop), which also joins this thread.
    if (!m_runReadTcpDataThread) {
      endedElsewhere = true;
      break;
    }
  }
  ReportHeldBack(repeats, "", m_submodule, LogLevel::warning, LOG_TAG);
  if (endedElsewhere) return;
  m_tcpProcessDataQueue.async(LinkLog::Bind([this] { Disconnect(); }));
}

void TCPTransferModuleSocketImpl::WaitForReceiveRoom(const SocketHandle& socket, bool* pauseLogged) {
  std::unique_lock lock(m_receiveMutex);
  if (m_receiveQueuedBytes <= m_linkSettings.receiveQueueLimit) return;
  if (!*pauseLogged) {
    *pauseLogged = true;
    std::size_t queued = m_receiveQueuedBytes;
    lock.unlock();
    Log(LogLevel::warning, "Receive paused, " + std::to_string(queued) + " bytes wait for the owner");
    lock.lock();
  }
  // Not reading lets the peer's TCP stack hold the rest. A link that is ending goes on to the
  // receive, which then fails and ends the loop as usual.
  m_receiveCv.wait(lock, [&] {
    return m_receiveQueuedBytes <= m_linkSettings.receiveQueueLimit || socket.IsShutDown() || m_stopping;
  });
}

void TCPTransferModuleSocketImpl::ReceiveDone(std::size_t bytes) {
  {
    std::lock_guard lock(m_receiveMutex);
    m_receiveQueuedBytes -= bytes;
  }
  m_receiveCv.notify_all();
}

void TCPTransferModuleSocketImpl::WakeReceiver() {
  // Taking the lock orders the wake-up after a waiter's check of the condition.
  { std::lock_guard lock(m_receiveMutex); }
  m_receiveCv.notify_all();
}

void TCPTransferModuleSocketImpl::DeliverBatch(TcpStreamFramer::Batch batch) {
  std::size_t held = std::max(batch.held, batch.size);
  {
    std::lock_guard lock(m_receiveMutex);
    m_receiveQueuedBytes += held;
    m_receiveQueuedPeak = std::max(m_receiveQueuedPeak, m_receiveQueuedBytes);
  }
  m_tcpProcessDataQueue.async(LinkLog::Bind([this, held, batch = std::move(batch)] {
    if (OnTransferServerDataCallback) {
      for (const auto& packet : batch.packets) {
        OnTransferServerDataCallback(packet.dataType, packet.dataChannel, batch.bytes.get() + packet.offset,
                                     packet.length);
      }
    }
    ReceiveDone(held);
  }));
}

void TCPTransferModuleSocketImpl::ShutDownDataSocket() {
  SharedSocket socket;
  {
    std::lock_guard lock(m_socketMutex);
    socket = std::move(m_tcpDataSocket);
    m_tcpDataSocket.reset();
    m_peerAddress.clear();
  }
  // A writer still inside SendData keeps its own reference: the number is closed when it lets go.
  if (socket) socket->Shutdown();
  WakeReceiver();
}

void TCPTransferModuleSocketImpl::CloseClient() {
  Log(LogLevel::warning, "Close the TCP client on the owner's request");
  ShutDownDataSocket();
}

void TCPTransferModuleSocketImpl::JoinReadThread() {
  std::thread thread;
  std::future<void> done;
  {
    std::lock_guard lock(m_threadMutex);
    thread = std::move(m_readTcpDataThread);
    done = std::move(m_readTcpDataThreadDone);
  }
  if (!thread.joinable()) return;
  for (int waits = 1; done.valid() && done.wait_for(std::chrono::seconds(1)) != std::future_status::ready; ++waits) {
    Log(LogLevel::warning, "Wait for read thread timeout " + std::to_string(waits) + ", R false)");
  }
  thread.join();
}

void TCPTransferModuleSocketImpl::Disconnect() {
  m_runReadTcpDataThread = false;
  ShutDownDataSocket();
  JoinReadThread();
  if (m_stopping) return;

  if (OnConnectionStateChangedCallback) OnConnectionStateChangedCallback(false);
  if (OnReceiveConnectionCallback) OnReceiveConnectionCallback(ConnectionTypes::NONE, nullptr);
  {
    std::lock_guard lock(m_socketMutex);
    m_serving = false;
  }
  EnableBroadcastResponse(true);
  if (LinkLog::QuietCurrent()) ReportHeldBackLater();
  m_listenWake.Signal();
}

void TCPTransferModuleSocketImpl::ReportHeldBackLater() {
  // One count an interval after the first quiet connection ended (and so once an interval while
  // they go on), rather than a line for each connection.
  if (m_heldBackReportArmed.exchange(true)) return;
  m_tcpProcessDataQueue.after(m_reconnectLog->Interval(), [this] {
    m_heldBackReportArmed = false;
    m_reconnectLog->ReportHeldBack();
  });
}

void TCPTransferModuleSocketImpl::SendData(const std::uint8_t* bytes, std::size_t length, LinkId link) {
  const PacketBytes one{bytes, length};
  SendBatch(&one, 1, link);
}

void TCPTransferModuleSocketImpl::SendBatch(const PacketBytes* packets, std::size_t count, LinkId link) {
  SharedSocket socket;
  {
    std::unique_lock lock(m_socketMutex);
    // Links are numbered upwards: a newer one than ours was claimed and its socket is being put in
    // place (the owner may answer as soon as the claim is made).
    m_linkInstalled.wait_for(lock, m_linkSettings.sendTimeout, [&] { return link <= m_link || m_stopping; });
    // Another client may have taken the link's place since the packet was queued.
    if (link == m_link) socket = m_tcpDataSocket;
  }
  ssize_t result = -1;
  if (socket) {
    std::vector<iovec> buffers(count);
    for (std::size_t i = 0; i < count; ++i) buffers[i] = iovec{const_cast<std::uint8_t*>(packets[i].bytes), packets[i].length};
    result = WriteSocketGather(socket->Fd(), buffers.data(), count, m_linkSettings.sendTimeout);
  }
  if (result >= 0) return;
  int error = errno;
  // One line per link: once it is broken, every packet still queued for it would fail the same way.
  bool logged = m_failedLink == link && link != kNoLink;
  m_failedLink = link;
  if (socket && (error == EAGAIN || error == EWOULDBLOCK)) {
    if (!logged) {
      Log(LogLevel::error, "Send data timed out after " + std::to_string(m_linkSettings.sendTimeout.count()) +
                               " ms, the link is dropped");
    }
    // The receive loop then ends and the link goes down through the usual Disconnect.
    socket->Shutdown();
    WakeReceiver();
    return;
  }
  if (!logged) Log(LogLevel::error, "Send data failed, error " + std::to_string(result));
}

void TCPTransferModuleSocketImpl::Stop() {
  std::lock_guard stopLock(m_stopMutex);
  m_stopping = true;
  {
    std::lock_guard lock(m_socketMutex);
  }
  m_linkInstalled.notify_all();
  m_stopWake.Signal();
  m_listenerDispatchQueue.Stop();
  m_pending.Clear();
  // The listener queue has ended, so no client can be taken on after this.
  m_runReadTcpDataThread = false;
  ShutDownDataSocket();
  JoinReadThread();
  m_tcpProcessDataQueue.Stop();

  if (m_udpBroadcast) m_udpBroadcast->Stop();
  CloseTcpSocket(m_tcpListenerSocket);
  m_tcpListenerSocket = -1;
  if (m_reconnectLog) m_reconnectLog->ReportHeldBack();
}

}  // namespace ulmo
