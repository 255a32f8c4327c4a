#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/log/Log.h"
#include "foundation/runtime/Clock.h"
#include "transport/net/SocketHandle.h"
#include "foundation/log/LogRepeatLimiter.h"
#include "transport/udp/ReplyRateLimiter.h"

namespace ulmo {

class SettingsStore;

// Gives the name a discovery reply carries; none means "use the default name".
using ServerNameProvider = std::function<std::optional<std::string>()>;
// Reads "ServerName" from the store afresh on every call; none without a store or without a text
// under that key. The computer's name is not looked at here: the hub server stores it there at start.
ServerNameProvider ServerNameFromSettings(std::shared_ptr<SettingsStore> store);
// The same on the application group's shared settings.
ServerNameProvider DefaultServerNameProvider();

// Answers every discovery datagram on the channel's UDP port with the channel's name and TCP port,
// unless the TCP transport has a client (m_isAllowResponse).
class UdpBroadcastListenerSocketImpl {
 public:
  struct Options {
    std::string bindAddress;  // empty: every interface
    ServerNameProvider serverName;  // none: DefaultServerNameProvider()
    Clock* clock = nullptr;         // times the reply rate limit; none: the system clock
  };

  UdpBroadcastListenerSocketImpl(std::uint16_t port, Submodules submodule, std::string tag, Options options);
  ~UdpBroadcastListenerSocketImpl();
  UdpBroadcastListenerSocketImpl(const UdpBroadcastListenerSocketImpl&) = delete;
  UdpBroadcastListenerSocketImpl& operator=(const UdpBroadcastListenerSocketImpl&) = delete;

  // Starts the listener thread; does nothing without a socket or when already started.
  void Start();
  void SetResponsePort(const std::string& text);
  // Ends the listener thread and closes the socket. Idempotent.
  void Stop();

  // The bound port (the chosen one when constructed with 0); 0 without a socket.
  std::uint16_t Port() const;
  int Socket() const { return m_socket; }
  std::string ResponseMessage() const;

  // Written by the TCP transport: false while it serves a client.
  std::atomic<bool> m_isAllowResponse{true};

  // Answers per second and the burst above that, to each sender and to all senders together. A
  // headset asks about twice a second; replies are a few dozen bytes, so the whole allows every
  // tracked sender about one answer a second even when all of them flood at once.
  static constexpr ReplyRateLimiter::Rate kRepliesPerSender{2, 4};
  static constexpr ReplyRateLimiter::Rate kRepliesOverall{256, 256};
  static constexpr std::size_t kMaxTrackedSenders = 256;
  static constexpr std::size_t kReceiveBufferSize = 4096;

 private:
  void BroadcastListenerLoop();
  void Log(LogLevel level, const std::string& message) const;

  const std::string LOG_TAG;
  const Submodules m_submodule;
  int m_socket = -1;
  std::atomic<bool> m_runReceiveLoop{false};
  std::thread m_broadcastListenerThread;
  mutable std::mutex m_responseMutex;
  std::string m_responseMessage;
  std::string m_responsePort;
  ServerNameProvider m_serverName;
  ReplyRateLimiter m_limiter;  // listener thread only
  LogRepeatLimiter m_repeats;
  WakeEvent m_wake;
  std::mutex m_lifecycleMutex;
};

}  // namespace ulmo
