/*
 * Joins a TCP transport and a USB transport into one packet channel, owned by whichever claims it
 * first through SetConnection, which packs the owner type and a new link id into one atomic word.
 * SendData copies each packet, reserves byte room, stamps it with the current owner and queues it;
 * a serial queue runs SendQueued, which groups neighbouring packets with equal stamps into batches
 * for SendWorker, which drops batches for ended links.
 */
#include "transport/TransferCenter.h"

#include <cstring>
#include <utility>

#include "foundation/log/ReconnectLogLimiter.h"
#include "transport/TransferHeader.h"
#include "transport/tcp/TCPTransferModuleSocketImpl.h"
#include "transport/usb/UsbTransferModule.h"

namespace ulmo {

namespace {

// Moves serverName out of the caller's options; the other fields are copied.
std::unique_ptr<TCPTransferModuleSocketImpl> MakeTcpModule(std::uint16_t udpPort, std::uint16_t tcpPort,
                                                           Submodules submodule, const std::string& name,
                                                           TransferCenter::Options& options) {
  TCPTransferModuleSocketImpl::Options tcpOptions;
  tcpOptions.bindAddress = options.bindAddress;
  tcpOptions.discovery.serverName = std::move(options.serverName);
  tcpOptions.discovery.clock = options.clock;
  tcpOptions.link = options.tcpLink;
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
      m_usbConnection(options.usbModule
                          ? std::move(options.usbModule)
                          : MakeUsbTransferModule(usbInterface, submodule, LOG_TAG, {options.usbHost, options.clock, options.usbServerName})),
      m_sendDataDispatchQueue("com.ulmohub.senddataqueue" + LOG_TAG),
      m_sendQueueLimits(options.sendQueue) {
  // The cast holds because MakeTcpModule built that type; the injected-transport constructor
  // leaves this null, so the TCP setters then do nothing and the port getters return 0.
  m_tcpSocketImpl = static_cast<TCPTransferModuleSocketImpl*>(m_tcpConnection.get());
}

TransferCenter::TransferCenter(const ChannelParameters& parameters, Options options)
    : TransferCenter(parameters.usbInterface, parameters.udpPort, parameters.tcpPort, parameters.submodule,
                     parameters.name, std::move(options)) {}

TransferCenter::TransferCenter(Submodules submodule, std::string name, std::unique_ptr<TransferModule> tcpModule,
                               std::unique_ptr<TransferModule> usbModule, SendQueueLimits sendQueue)
    : LOG_TAG(std::move(name)),
      m_submodule(submodule),
      m_tcpConnection(std::move(tcpModule)),
      m_usbConnection(std::move(usbModule)),
      m_sendDataDispatchQueue("com.ulmohub.senddataqueue" + LOG_TAG),
      m_sendQueueLimits(sendQueue) {}

TransferCenter::~TransferCenter() { Stop(); }

void TransferCenter::Log(LogLevel level, const std::string& message) const {
  WriteLog(m_submodule, level, message, LOG_TAG);
}

// Wraps the owner's callbacks so each report carries its transport, and routes the module's claims
// and releases to SetConnection with that transport as requester.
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
  module.OnReceiveConnectionCallback = [this, via](ConnectionTypes type, LinkId* link) {
    return SetConnection(type, via, link);
  };
}

void TransferCenter::StartConnection(OnConnectionStateChangedCallback onConnectionStateChanged,
                                     OnTransferServerDataCallback onTransferServerData) {
  if (m_started.exchange(true)) {
    Log(LogLevel::warning, "Connection already started");
    return;
  }
  // Each module is bound before it starts, so its first report already finds the callbacks.
  Bind(*m_usbConnection, onConnectionStateChanged, onTransferServerData);
  Log(LogLevel::info, "Set find device notification");
  m_usbConnection->Start();
  Bind(*m_tcpConnection, onConnectionStateChanged, onTransferServerData);
  m_tcpConnection->Start();
}

namespace {

// Type in the low 8 bits, link above: link 3 packs as 0x300 OR the type's raw value, and
// CurrentOwner splits it back with & 0xFF and >> 8.
std::uint64_t PackOwner(ConnectionTypes type, LinkId link) { return (link << 8) | static_cast<std::uint64_t>(type); }

}  // namespace

TransferCenter::Owner TransferCenter::CurrentOwner() const {
  std::uint64_t packed = m_connectionType.load();
  return {static_cast<ConnectionTypes>(packed & 0xFF), packed >> 8};
}

// Traced: a claim on a free channel gets m_lastLink+1; a release on a free channel succeeds with
// kNoLink; USB owning and USB releasing resets to NONE; USB owning and TCP claiming or releasing
// is refused, leaving the link unchanged.
bool TransferCenter::SetConnection(ConnectionTypes type, ConnectionTypes requester, LinkId* link) {
  std::lock_guard lock(nsLock);
  ConnectionTypes current = CurrentOwner().type;
  bool release = type == ConnectionTypes::NONE;
  // A transport whose link never owned the channel must not end the owner's link.
  if (current != ConnectionTypes::NONE && (!release || current != requester)) {
    Log(LogLevel::warning, std::string("Current connection is ") + ConnectionTypeName(current));
    return false;
  }
  if (release) Log(LogLevel::info, "Reset connection to none");
  // Every claim starts a new link, so packets queued for the one before can be told apart.
  LinkId granted = release ? kNoLink : ++m_lastLink;
  m_connectionType = PackOwner(type, granted);
  if (link) *link = granted;
  // Runs with nsLock held, so no other claim can change the owner before it is reported.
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

void TransferCenter::SetTcpTakeover(TakeoverCheck check) {
  if (m_tcpSocketImpl) m_tcpSocketImpl->SetTakeover(std::move(check));
}

void TransferCenter::SetTcpFirstPacketCheck(FirstPacketCheck check) {
  if (m_tcpSocketImpl) m_tcpSocketImpl->SetFirstPacketCheck(std::move(check));
}

void TransferCenter::SetTcpPayloadCheck(PayloadCheck check) {
  if (m_tcpSocketImpl) m_tcpSocketImpl->SetPayloadCheck(std::move(check));
}

// Asks the transport only while TCP owns the channel.
std::string TransferCenter::TcpPeerAddress() const {
  if (!m_tcpSocketImpl || CurrentOwner().type != ConnectionTypes::TCP) return {};
  return m_tcpSocketImpl->PeerAddress();
}

void TransferCenter::CloseTcpClient() {
  if (m_tcpSocketImpl) m_tcpSocketImpl->CloseClient();
}

// Strictly above: with the default 2 MiB mark, exactly 2 MiB queued is not congested.
bool TransferCenter::IsSendCongested() const { return m_sendQueuedBytes.load() > m_sendQueueLimits.congestedAt; }

// On a failed exchange queued is reloaded and the limit rechecked. An empty queue takes any size;
// with the 16 MiB default, 15 MiB queued refuses a 2 MiB packet. The peak is then raised unless
// another thread already set a higher one.
bool TransferCenter::ReserveSendRoom(std::size_t bytes) {
  std::size_t queued = m_sendQueuedBytes.load();
  do {
    if (queued > 0 && queued + bytes > m_sendQueueLimits.limit) return false;
  } while (!m_sendQueuedBytes.compare_exchange_weak(queued, queued + bytes));
  std::size_t now = queued + bytes;
  std::size_t peak = m_sendQueuedPeak.load();
  while (now > peak && !m_sendQueuedPeak.compare_exchange_weak(peak, now)) {
  }
  return true;
}

void TransferCenter::ReleaseSendRoom(std::size_t bytes) {
  // fetch_sub returns the old count, so subtracting gives what is left; at or below congestedAt
  // the next full queue is logged again.
  std::size_t left = m_sendQueuedBytes.fetch_sub(bytes) - bytes;
  if (left <= m_sendQueueLimits.congestedAt) m_sendQueueFullLogged = false;
}

std::uint16_t TransferCenter::TcpPort() const { return m_tcpSocketImpl ? m_tcpSocketImpl->TcpPort() : 0; }

std::uint16_t TransferCenter::UdpPort() const { return m_tcpSocketImpl ? m_tcpSocketImpl->UdpPort() : 0; }

void TransferCenter::SendData(std::int32_t dataType, std::int32_t priority, std::int32_t channel, const void* bytes,
                              std::int32_t length) {
  // Zero length with null bytes passes and sends a header alone; the other bad inputs are refused
  // before any room is reserved.
  if (length < 0 || length > kMaxSendPayload || (bytes == nullptr && length > 0)) {
    Log(LogLevel::error, "Send data rejected, invalid length " + std::to_string(length));
    return;
  }
  std::size_t total = kTransferHeaderSize + static_cast<std::size_t>(length);
  // A peer that reads slowly or not at all must not make the queue grow without end.
  if (!ReserveSendRoom(total)) {
    // Logs only the first drop since the queue last fell to congestedAt.
    if (!m_sendQueueFullLogged.exchange(true)) {
      Log(LogLevel::error, "Send queue full at " + std::to_string(m_sendQueuedBytes.load()) +
                               " bytes, packets are dropped until it drains");
    }
    return;
  }
  // Left uninitialized because header and payload together overwrite all total bytes.
  std::shared_ptr<std::uint8_t[]> packet = std::make_shared_for_overwrite<std::uint8_t[]>(total);
  EncodeTransferHeader(MakeTransferHeader(dataType, priority, channel, length), packet.get());
  if (length > 0) std::memcpy(packet.get() + kTransferHeaderSize, bytes, static_cast<std::size_t>(length));
  // The packet belongs to the link that owns the channel now, not to whichever owns it when the
  // worker gets to it.
  Owner stamp = CurrentOwner();
  bool schedule = false;
  {
    std::lock_guard lock(m_queuedMutex);
    m_queuedPackets.push_back(QueuedPacket{std::move(packet), total, stamp, LinkLog::QuietCurrent()});
    // Only the packet that finds no run scheduled posts SendQueued; later packets join that run if
    // they arrive before its swap.
    schedule = !std::exchange(m_sendScheduled, true);
  }
  if (schedule) m_sendDataDispatchQueue.async([this] { SendQueued(); });
}

namespace {

constexpr std::size_t kGatherBytes = 64 * 1024;
constexpr std::size_t kGatherPackets = 256;

}  // namespace

void TransferCenter::SendQueued() {
  std::vector<QueuedPacket> queued;
  {
    std::lock_guard lock(m_queuedMutex);
    // Clearing the flag together with the swap means a packet queued afterwards posts a new run
    // instead of waiting forever.
    queued.swap(m_queuedPackets);
    m_sendScheduled = false;
  }
  std::vector<TransferModule::PacketBytes> run;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    run.push_back({queued[i].bytes.get(), queued[i].length});
    bytes += queued[i].length;
    const Owner stamp = queued[i].stamp;
    // Gathering pays for small packets only; a run stays short so its room is given back to the
    // senders soon, as it would be packet by packet.
    const bool last = i + 1 == queued.size() || queued[i + 1].stamp.type != stamp.type ||
                      queued[i + 1].stamp.link != stamp.link || bytes + queued[i + 1].length > kGatherBytes ||
                      run.size() == kGatherPackets || queued[i + 1].log != queued[i].log;
    // A run ends when the next packet has another owner or link, would pass 64 KiB, the run holds
    // 256 packets, or the log differs. Three 1 KiB packets for TCP link 4 form one batch; a lone
    // 100 KiB packet goes as a run of one.
    if (!last) continue;
    {
      LinkLog::Scope scope(queued[i].log);
      SendWorker(run.data(), run.size(), stamp);
    }
    // Room is returned only after the transport call, so queued bytes include the batch being
    // written.
    ReleaseSendRoom(bytes);
    run.clear();
    bytes = 0;
  }
}

void TransferCenter::SendWorker(const TransferModule::PacketBytes* packets, std::size_t count, Owner stamp) {
  // Packets stamped for TCP link 4 are dropped once link 5 owns the channel, even if it is TCP
  // again; NONE stamps carry kNoLink and skip this test. The log appears once per ended link.
  if (stamp.type != ConnectionTypes::NONE && stamp.link != CurrentLink()) {
    if (m_endedLinkLogged != stamp.link) {
      m_endedLinkLogged = stamp.link;
      Log(LogLevel::info, "Drop packets queued for a link that has ended");
    }
    return;
  }
  switch (stamp.type) {
    case ConnectionTypes::TCP:
      m_tcpConnection->SendBatch(packets, count, stamp.link);
      noConnectionCount = 0;
      return;
    case ConnectionTypes::USB:
      m_usbConnection->SendBatch(packets, count, stamp.link);
      noConnectionCount = 0;
      return;
    case ConnectionTypes::NONE:
      for (std::size_t i = 0; i < count; ++i) {
        // Logs packets numbered 0, 200, 400 and so on, counted across batches; a sent batch resets
        // the count.
        if (noConnectionCount % 200 == 0) {
          Log(LogLevel::error, "No connection type is specified yet, count " + std::to_string(noConnectionCount));
        }
        ++noConnectionCount;
      }
      return;
  }
}

void TransferCenter::Stop() {
  // The mutex and flag make repeated or concurrent calls shut down once, which lets the destructor
  // call it unconditionally.
  std::lock_guard lock(m_stopMutex);
  if (m_stopped) return;
  m_stopped = true;
  // Transports first: a send worker blocked in a write is released when its socket is shut down.
  m_tcpConnection->Stop();
  m_usbConnection->Stop();
  m_sendDataDispatchQueue.Stop();
}

}  // namespace ulmo
