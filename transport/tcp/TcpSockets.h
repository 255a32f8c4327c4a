#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/net/SocketHandle.h"
#include "transport/tcp/TcpLinkSettings.h"

namespace ulmo {

// The TCP transport's socket functions (IPv4). -1 means "no socket" throughout.

inline constexpr int kTcpListenBacklog = 5;

// A listening stream socket bound to the address and port; -1 when it cannot be made.
int CreateTcpListenSocket(std::uint16_t port, const std::string& bindAddress);
// Closes a socket that exists; -1 does nothing.
void CloseTcpSocket(int socket);
// Waits for a client (without limit when timeoutSeconds <= 0, or until wake is signalled) and
// accepts it with TCP_NODELAY set. Gives the new socket and the peer's address and port, or -1.
int AcceptWithTimeout(int listenSocket, int timeoutSeconds, std::string* peerAddress, std::uint16_t* peerPort,
                      const WakeEvent* wake = nullptr);
// Accepts a client that is already waiting, as AcceptWithTimeout does, without waiting: -1 with
// errno EAGAIN when there is none.
int AcceptReady(int listenSocket, std::string* peerAddress, std::uint16_t* peerPort);
// One receive of at most size bytes, after waiting up to timeoutSeconds when that is above 0
// (giving 0 on time-out). An interrupted receive is repeated rather than taken for a failure.
ssize_t RecvWithTimeout(int socket, void* buffer, std::size_t size, int timeoutSeconds);
// Writes all length bytes: partial writes and interruptions are continued, a full buffer is waited
// out, and a closed peer gives an error instead of a signal. Gives length or -1. With a stall
// time-out of 0 or more, a write that cannot pass a single byte for that long gives up with -1 and
// errno EAGAIN; a slow peer that keeps taking bytes is waited for.
ssize_t WriteSocket(int socket, const void* bytes, std::size_t length,
                    std::chrono::milliseconds stallTimeout = std::chrono::milliseconds(-1));

// WriteSocket for the bytes of several buffers, written in order with as few system calls as the
// socket allows (gathered, up to IOV_MAX buffers a call). Gives the total length or -1.
ssize_t WriteSocketGather(int socket, const iovec* buffers, std::size_t count,
                          std::chrono::milliseconds stallTimeout = std::chrono::milliseconds(-1));

// Turns keep-alive on with these settings; false (errno set) when the system refused one of them.
bool SetKeepAlive(int socket, const KeepAliveSettings& settings);

}  // namespace ulmo
