#include "transport/TransferCenter.h"

#include <cstring>

#include "transport/TransferHeader.h"
#include "transport/tcp/TCPTransferModuleSocketImpl.h"
#include "transport/usb/UsbTransferModule.h"

namespace ulmo {

namespace {

std::unique_ptr<TCPTransferModuleSocketImpl> MakeTcpModule(std::uint16_t udpPort, std::uint16_t tcpPort,
                                                           Submodules submodule, const std::string& name,
                                                           TransferCenter::Options& options) {
  TCPTransferModuleSocketImpl::Options tcpOptions;
  tcpOptions.bindAddress = options.bindAddress;
  tcpOptions.discovery.serverName = std::move(options.serverName);
  tcpOptions.discovery.clock = options.clock;
  return std::make_unique<TCPTransferModuleSocketImpl>(udpPort, tcpPort, submodule, name, std::move(tcpOptions));
}

}  // namespace

// Members, not arguments of a delegated constructor: the TCP transport (with its discovery socket
// and listen socket) is built before the USB transport, and argument order is not defined.
TransferCenter::TransferCenter(std::int32_t usbInterface, std::uint16_t udpPort, std::uint16_t tcpPort,
                               Submodules submodule, std::string name, Options options)
    : LOG_TAG(std::move(name)),
      m_submodule(submodule),
      m_tcpConnection(MakeTcpModule(udpPort, tcpPort, submodule, LOG_TAG, options)),
      m_usbConnection(options.usbModule ? std::move(options.usbModule)
                                        : MakeUsbTransferModule(usbInterface, submodule, LOG_TAG)),
      m_sendDataDispatchQueue("com.ulmohub.senddataqueue" + LOG_TAG) {
  m_tcpSocketImpl = static_cast<TCPTransferModuleSocketImpl*>(m_tcpConnection.get());
}

TransferCenter::TransferCenter(const ChannelParameters& parameters, Options options)
    : TransferCenter(parameters.usbInterface, parameters.udpPort, parameters.tcpPort, parameters.submodule,
                     parameters.name, std::move(options)) {}

TransferCenter::TransferCenter(Submodules submodule, std::string name, std::unique_ptr<TransferModule> tcpModule,
                               std::unique_ptr<TransferModule> usbModule)
    : LOG_TAG(std::move(name)),
      m_submodule(submodule),
      m_tcpConnection(std::move(tcpModule)),
      m_usbConnection(std::move(usbModule)),
      m_sendDataDispatchQueue("com.ulmohub.senddataqueue" + LOG_TAG) {}

TransferCenter::~TransferCenter() { Stop(); }

void TransferCenter::Log(LogLevel level, const std::string& message) const {
  WriteLog(m_submodule, level, message, LOG_TAG);
}

void TransferCenter::Bind(TransferModule& module, const OnConnectionStateChangedCallback& onState,
                          const OnTransferServerDataCallback& onData) {
  ConnectionTypes via = module.Type();
  module.OnConnectionStateChangedCallback = [onState, via](bool connected) {
    if (onState) onState(connected, via);
  };
  module.OnTransferServerDataCallback = [onData, via](std::int32_t dataType, std::int32_t dataChannel,
                                                      const std::uint8_t* data, std::int32_t length) {
    if (onData) onData(dataType, dataChannel, data, length, via);
  };
  module.OnReceiveConnectionCallback = [this, via](ConnectionTypes type) { return SetConnection(type, via); };
}

void TransferCenter::StartConnection(OnConnectionStateChangedCallback onConnectionStateChanged,
                                     OnTransferServerDataCallback onTransferServerData) {
  if (m_started.exchange(true)) {
    Log(LogLevel::warning, "Connection already started");
    return;
  }
  Bind(*m_usbConnection, onConnectionStateChanged, onTransferServerData);
  Log(LogLevel::info, "Set find device notification");
  m_usbConnection->Start();
  Bind(*m_tcpConnection, onConnectionStateChanged, onTransferServerData);
  m_tcpConnection->Start();
}

bool TransferCenter::SetConnection(ConnectionTypes type, ConnectionTypes requester) {
  std::lock_guard lock(nsLock);
  ConnectionTypes current = m_connectionType.load();
  bool release = type == ConnectionTypes::NONE;
  // A transport whose link never owned the channel must not end the owner's link.
  if (current != ConnectionTypes::NONE && (!release || current != requester)) {
    Log(LogLevel::warning, std::string("Current connection is ") + ConnectionTypeName(current));
    return false;
  }
  if (release) Log(LogLevel::info, "Reset connection to none");
  m_connectionType = type;
  if (m_onConnectionStateChangedCallback) m_onConnectionStateChangedCallback(type);
  if (!release) Log(LogLevel::info, std::string("Set connection as ") + ConnectionTypeName(type));
  return true;
}

void TransferCenter::SetConnectionTypeCallback(ConnectionTypeChangedCallback callback) {
  std::lock_guard lock(nsLock);
  m_onConnectionStateChangedCallback = std::move(callback);
}

void TransferCenter::SetTcpAdmission(AdmissionCheck check) {
  if (m_tcpSocketImpl) m_tcpSocketImpl->SetAdmission(std::move(check));
}

std::string TransferCenter::TcpPeerAddress() const {
  if (!m_tcpSocketImpl || m_connectionType.load() != ConnectionTypes::TCP) return {};
  return m_tcpSocketImpl->PeerAddress();
}

void TransferCenter::CloseTcpClient() {
  if (m_tcpSocketImpl) m_tcpSocketImpl->CloseClient();
}

std::uint16_t TransferCenter::TcpPort() const { return m_tcpSocketImpl ? m_tcpSocketImpl->TcpPort() : 0; }

std::uint16_t TransferCenter::UdpPort() const { return m_tcpSocketImpl ? m_tcpSocketImpl->UdpPort() : 0; }

void TransferCenter::SendData(std::int32_t dataType, std::int32_t priority, std::int32_t channel, const void* bytes,
                              std::int32_t length) {
  if (length < 0 || length > kMaxSendPayload || (bytes == nullptr && length > 0)) {
    Log(LogLevel::error, "Send data rejected, invalid length " + std::to_string(length));
    return;
  }
  std::size_t total = kTransferHeaderSize + static_cast<std::size_t>(length);
  std::shared_ptr<std::uint8_t[]> packet = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  EncodeTransferHeader(MakeTransferHeader(dataType, priority, channel, length), packet.get());
  if (length > 0) std::memcpy(packet.get() + kTransferHeaderSize, bytes, static_cast<std::size_t>(length));
  m_sendDataDispatchQueue.async([this, packet = std::move(packet), total] { SendWorker(packet.get(), total); });
}

void TransferCenter::SendWorker(const std::uint8_t* packet, std::size_t length) {
  switch (m_connectionType.load()) {
    case ConnectionTypes::TCP:
      m_tcpConnection->SendData(packet, length);
      noConnectionCount = 0;
      return;
    case ConnectionTypes::USB:
      m_usbConnection->SendData(packet, length);
      noConnectionCount = 0;
      return;
    case ConnectionTypes::NONE:
      if (noConnectionCount % 200 == 0) {
        Log(LogLevel::error, "No connection type is specified yet, count " + std::to_string(noConnectionCount));
      }
      ++noConnectionCount;
      return;
  }
}

void TransferCenter::Stop() {
  std::lock_guard lock(m_stopMutex);
  if (m_stopped) return;
  m_stopped = true;
  // Transports first: a send worker blocked in a write is released when its socket is shut down.
  m_tcpConnection->Stop();
  m_usbConnection->Stop();
  m_sendDataDispatchQueue.Stop();
}

}  // namespace ulmo
