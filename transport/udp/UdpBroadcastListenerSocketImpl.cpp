/*
 * Runs one thread that waits on the UDP socket, passes each datagram through the per-sender rate
 * limiter, logs it through a repeat limiter and, while responses are allowed, sends back a reply
 * built from the current server name and the port text given to SetResponsePort. m_responseMutex
 * guards that port text and the last reply: the loop writes them, and other threads call
 * SetResponsePort and ResponseMessage. m_lifecycleMutex serialises Start and Stop, and Stop
 * signals m_wake so that the unbounded wait returns before the join.
 */
#include "transport/udp/UdpBroadcastListenerSocketImpl.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "foundation/runtime/Thread.h"
#include "transport/udp/DiscoveryReply.h"
#include "transport/udp/UdpSockets.h"

namespace ulmo {

UdpBroadcastListenerSocketImpl::UdpBroadcastListenerSocketImpl(std::uint16_t port, Submodules submodule,
                                                               std::string tag, Options options)
    : LOG_TAG(std::move(tag)),
      m_submodule(submodule),
      m_serverName(options.serverName ? std::move(options.serverName) : DefaultServerNameProvider()),
      m_limiter(options.clock ? *options.clock : SystemClock::Instance(), kRepliesPerSender, kRepliesOverall,
                kMaxTrackedSenders),
      m_repeats({.burst = 4, .interval = std::chrono::seconds(60), .maxKeys = 64},
                options.clock ? *options.clock : SystemClock::Instance()) {
  m_socket = CreateUdpBroadcastSocket(port, options.bindAddress);
  // The object stays in place without a socket, and Start then does nothing.
  if (m_socket < 0) Log(LogLevel::error, "Socket create failed");
}

UdpBroadcastListenerSocketImpl::~UdpBroadcastListenerSocketImpl() { Stop(); }

void UdpBroadcastListenerSocketImpl::Log(LogLevel level, const std::string& message) const {
  WriteLog(m_submodule, level, message, LOG_TAG);
}

void UdpBroadcastListenerSocketImpl::SetResponsePort(const std::string& text) {
  {
    std::lock_guard lock(m_responseMutex);
    m_responsePort = text;
  }
  Log(LogLevel::info, "Set broadcast response " + text);
}

void UdpBroadcastListenerSocketImpl::Start() {
  std::lock_guard lock(m_lifecycleMutex);
  // Because Stop sets the socket to -1, a stopped listener cannot be started again.
  if (m_socket < 0 || m_broadcastListenerThread.joinable()) return;
  m_runReceiveLoop = true;
  m_broadcastListenerThread = std::thread([this] {
    SetCurrentThreadName("broadcastListener");
    BroadcastListenerLoop();
  });
}

void UdpBroadcastListenerSocketImpl::Stop() {
  std::lock_guard lock(m_lifecycleMutex);
  m_runReceiveLoop = false;
  // Clearing the flag and signalling the wake event before the join makes the loop leave its wait.
  m_wake.Signal();
  if (m_broadcastListenerThread.joinable()) m_broadcastListenerThread.join();
  // The socket is closed only after the thread has ended, so the loop never waits on a closed
  // descriptor.
  if (m_socket >= 0) {
    ::close(m_socket);
    m_socket = -1;
  }
}

std::uint16_t UdpBroadcastListenerSocketImpl::Port() const { return LocalPort(m_socket); }

std::string UdpBroadcastListenerSocketImpl::ResponseMessage() const {
  std::lock_guard lock(m_responseMutex);
  return m_responseMessage;
}

void UdpBroadcastListenerSocketImpl::BroadcastListenerLoop() {
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  std::string address;
  std::uint16_t port = 0;
  while (m_runReceiveLoop) {
    // A timeout of -1 waits without limit, so only the wake event or a readable socket ends the
    // wait.
    WaitResult wait = WaitReadable(m_socket, &m_wake, -1);
    if (wait == WaitResult::Woken) break;
    if (wait == WaitResult::Failed) {
      // poll fails only when the system is short of memory; try again shortly instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ssize_t n = RecvFromWithAddress(m_socket, buffer.data(), buffer.size(), &address, &port);
    // An empty datagram or a failed receive is dropped without a reply or a log line.
    if (n <= 0) continue;
    if (!m_limiter.Allow(address)) continue;
    // The suppressed count is reported only when a datagram gets through, and the repeat limiter
    // caps even those summaries.
    if (std::uint64_t suppressed = m_limiter.TakeSuppressed()) {
      WriteLogLimited(m_repeats, "Broadcast over the rate limit", m_submodule, LogLevel::warning,
                      "Broadcast messages over the rate limit, not answered: " + std::to_string(suppressed), LOG_TAG);
    }
    // A searching headset asks twice a second, and anyone may ask: a few lines per sender are enough.
    WriteLogLimited(m_repeats, "Received broadcast message from " + address, m_submodule, LogLevel::info,
                    "Received broadcast message " + DatagramLogText(buffer.data(), static_cast<std::size_t>(n)) +
                        " from port " + std::to_string(port),
                    LOG_TAG);
    // This check comes after the logging, so datagrams are still logged while the TCP transport
    // has a client.
    if (!m_isAllowResponse) continue;

    std::string name = m_serverName().value_or(kDefaultServerName);
    std::string reply;
    {
      std::lock_guard lock(m_responseMutex);
      // The reply is rebuilt every time, so changes to the name or the port show in the next
      // reply, and ResponseMessage returns the last one built.
      m_responseMessage = BuildDiscoveryReply(name, m_responsePort);
      reply = m_responseMessage;
    }
    if (SendToAddress(m_socket, reply.data(), reply.size(), address, port) <= 0) {
      Log(LogLevel::error, "SendBroadcastResponse failed");
    }
  }
  Log(LogLevel::info, "End broadcastListenerLoop exit");
}

}  // namespace ulmo
