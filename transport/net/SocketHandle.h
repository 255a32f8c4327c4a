#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ulmo {

// A socket shared by the threads that use it. The number is closed only when the last holder lets
// go, so a writer never writes to a number that the system has meanwhile handed to someone else;
// Shutdown wakes every thread blocked on it at once.
class SocketHandle {
 public:
  explicit SocketHandle(int fd) : m_fd(fd) {}
  ~SocketHandle();
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  int Fd() const { return m_fd; }
  // Ends both directions; blocked reads return 0 and writes fail. Idempotent.
  void Shutdown();
  bool IsShutDown() const { return m_shutDown.load(); }

 private:
  const int m_fd;
  std::atomic<bool> m_shutDown{false};
};

using SharedSocket = std::shared_ptr<SocketHandle>;

// Wakes a thread blocked in WaitReadable from another thread (an eventfd).
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void Signal();
  // Back to unsignalled.
  void Clear();
  int Fd() const { return m_fd; }

 private:
  int m_fd;
};

enum class WaitResult { Readable, Woken, TimedOut, Failed };

// Waits until fd is readable or wake is signalled; a negative timeout waits without limit.
// Interrupted waits resume with the full timeout again, which is fine for the short waits used here.
WaitResult WaitReadable(int fd, const WakeEvent* wake, int timeoutMs);

// The port a socket is bound to (host order), 0 when unknown.
std::uint16_t LocalPort(int socket);

}  // namespace ulmo
