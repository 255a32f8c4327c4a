#include "transport/tcp/TCPTransferModuleSocketImpl.h"

#include <algorithm>
#include <chrono>

#include "foundation/runtime/Thread.h"
#include "transport/TransferHeader.h"
#include "transport/tcp/TcpSockets.h"

namespace ulmo {

TCPTransferModuleSocketImpl::TCPTransferModuleSocketImpl(std::uint16_t udpPort, std::uint16_t tcpPort,
                                                         Submodules submodule, std::string tag, Options options)
    : LOG_TAG(std::move(tag)),
      m_submodule(submodule),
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

std::string TCPTransferModuleSocketImpl::PeerAddress() const {
  std::lock_guard lock(m_socketMutex);
  return m_peerAddress;
}

int TCPTransferModuleSocketImpl::TcpDataSocket() const {
  std::lock_guard lock(m_socketMutex);
  return m_tcpDataSocket ? m_tcpDataSocket->Fd() : -1;
}

std::uint16_t TCPTransferModuleSocketImpl::TcpPort() const { return m_tcpPort; }

std::uint16_t TCPTransferModuleSocketImpl::UdpPort() const { return m_udpBroadcast ? m_udpBroadcast->Port() : 0; }

void TCPTransferModuleSocketImpl::EnableBroadcastResponse(bool allow) {
  if (!m_udpBroadcast) return;
  m_udpBroadcast->m_isAllowResponse = allow;
  Log(LogLevel::info, allow ? "Enable broadcast response" : "Disable broadcast response");
}

void TCPTransferModuleSocketImpl::StartListen() {
  m_listenerDispatchQueue.async([this] { WaitForConnection(); });
}

void TCPTransferModuleSocketImpl::WaitForConnection() {
  if (m_stopping) return;
  std::string peerAddress;
  std::uint16_t peerPort = 0;
  int fd = AcceptWithTimeout(m_tcpListenerSocket, 0, &peerAddress, &peerPort, &m_stopWake);
  if (m_stopping) {
    CloseTcpSocket(fd);
    return;
  }
  if (fd < 0) {
    Log(LogLevel::error, "Wait for new connection failed");
    // Without a listen socket nothing would ever change; otherwise the cause (aborted handshake,
    // no free descriptor) is passing, and the listener must not stay down because of it.
    if (m_tcpListenerSocket < 0) return;
    m_listenerDispatchQueue.after(m_acceptBackoff, [this] { WaitForConnection(); });
    m_acceptBackoff = std::min(m_acceptBackoff * 2, kAcceptBackoffMax);
    return;
  }
  m_acceptBackoff = kAcceptBackoffFirst;
  Log(LogLevel::info, "New connection " + std::to_string(fd) + " from " + std::to_string(peerPort));

  AdmissionCheck admission;
  {
    std::lock_guard lock(m_admissionMutex);
    admission = m_admission;
  }
  if (admission && !admission(peerAddress)) {
    Log(LogLevel::warning, "Connection from " + peerAddress + " refused by the admission check");
    CloseTcpSocket(fd);
    StartListen();
    return;
  }

  EnableBroadcastResponse(false);
  bool claimed = !OnReceiveConnectionCallback || OnReceiveConnectionCallback(ConnectionTypes::TCP);
  if (!claimed) {
    CloseTcpSocket(fd);
    EnableBroadcastResponse(true);
    StartListen();
    return;
  }

  auto socket = std::make_shared<SocketHandle>(fd);
  {
    std::lock_guard lock(m_socketMutex);
    m_tcpDataSocket = socket;
    m_peerAddress = peerAddress;
  }
  m_runReadTcpDataThread = true;
  m_tcpProcessDataQueue.async([this] {
    if (OnConnectionStateChangedCallback) OnConnectionStateChangedCallback(true);
  });

  std::lock_guard lock(m_threadMutex);
  std::promise<void> done;
  m_readTcpDataThreadDone = done.get_future();
  m_readTcpDataThread = std::thread([this, socket, done = std::move(done)]() mutable {
    SetCurrentThreadName("TcpReceivedDataLoop");
    ReceiveDataLoop(std::move(socket));
    done.set_value();
  });
}

void TCPTransferModuleSocketImpl::ReceiveDataLoop(SharedSocket socket) {
  Log(LogLevel::info, "Start receive data loop");
  if (!m_runReadTcpDataThread) return;
  TcpStreamFramer framer(kMaxReceivedPayload);
  for (;;) {
    std::uint8_t* room = framer.Prepare(kReceiveBufferSize);
    ssize_t n = RecvWithTimeout(socket->Fd(), room, kReceiveBufferSize, 0);
    if (n < 1) {
      if (!m_stopping) Log(LogLevel::error, "Receive data failed, error " + std::to_string(n));
      break;
    }
    TcpStreamFramer::Result result = framer.Commit(static_cast<std::size_t>(n));
    if (!result.batch.packets.empty()) DeliverBatch(std::move(result.batch));
    // After a rejected header the stream has no trustworthy packet boundary left: end the link
    // rather than guess where the next header starts.
    if (result.status == TcpStreamFramer::Status::BadCheckBytes) {
      Log(LogLevel::warning, "TCP transfer header check byte is not valid, it should not happened");
      break;
    }
    if (result.status == TcpStreamFramer::Status::BadLength) {
      Log(LogLevel::warning, "TCP transfer header data length is not valid " + std::to_string(result.badLength));
      break;
    }
    if (!m_runReadTcpDataThread) return;
  }
  m_tcpProcessDataQueue.async([this] { Disconnect(); });
}

void TCPTransferModuleSocketImpl::DeliverBatch(TcpStreamFramer::Batch batch) {
  m_tcpProcessDataQueue.async([this, batch = std::move(batch)] {
    if (!OnTransferServerDataCallback) return;
    for (const auto& packet : batch.packets) {
      OnTransferServerDataCallback(packet.dataType, packet.dataChannel, batch.bytes.get() + packet.offset,
                                   packet.length);
    }
  });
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
  if (OnReceiveConnectionCallback) OnReceiveConnectionCallback(ConnectionTypes::NONE);
  EnableBroadcastResponse(true);
  StartListen();
}

void TCPTransferModuleSocketImpl::SendData(const std::uint8_t* bytes, std::size_t length) {
  SharedSocket socket;
  {
    std::lock_guard lock(m_socketMutex);
    socket = m_tcpDataSocket;
  }
  ssize_t result = socket ? WriteSocket(socket->Fd(), bytes, length) : -1;
  if (result < 0) Log(LogLevel::error, "Send data failed, error " + std::to_string(result));
}

void TCPTransferModuleSocketImpl::Stop() {
  std::lock_guard stopLock(m_stopMutex);
  m_stopping = true;
  m_stopWake.Signal();
  m_listenerDispatchQueue.Stop();
  // The listener queue has ended, so no client can be taken on after this.
  m_runReadTcpDataThread = false;
  ShutDownDataSocket();
  JoinReadThread();
  m_tcpProcessDataQueue.Stop();

  if (m_udpBroadcast) m_udpBroadcast->Stop();
  CloseTcpSocket(m_tcpListenerSocket);
  m_tcpListenerSocket = -1;
}

}  // namespace ulmo
