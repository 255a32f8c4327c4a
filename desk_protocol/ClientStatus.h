#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace ulmo {

inline constexpr std::int32_t CLIENT_STATUS_NORMAL = 0;
inline constexpr std::int32_t CLIENT_STATUS_PAUSE = 1;

class ClientStatusObserver;

// Whether the headset takes the stream (0) or has paused it (1). Every sender to the headset reads
// it before each send and sends nothing while it is paused.
class ClientStatus {
 public:
  static ClientStatus& shared();
  ClientStatus() = default;
  ClientStatus(const ClientStatus&) = delete;
  ClientStatus& operator=(const ClientStatus&) = delete;

  std::int32_t clientStatus() const { return m_clientStatus.load(std::memory_order_acquire); }
  bool IsPaused() const { return clientStatus() == CLIENT_STATUS_PAUSE; }

  // Stores the value and, before returning and on this thread, tells every observer - also when the
  // value did not change. Writers are serialised for the whole notification, so an observer never
  // sees an older value after a newer one.
  void setClientStatus(std::int32_t value);

 private:
  friend class ClientStatusObserver;
  void Register(ClientStatusObserver* observer);
  void Unregister(ClientStatusObserver* observer);

  std::atomic<std::int32_t> m_clientStatus{CLIENT_STATUS_NORMAL};
  // Held across a whole write; recursive so an observer that writes the status again (or drops
  // its own registration) on the writing thread does not dead-lock.
  std::recursive_mutex m_writeMutex;
  std::mutex m_observersMutex;
  std::vector<ClientStatusObserver*> m_observers;
};

// Tells its callback of every write of a ClientStatus made while the observer exists; earlier
// writes are not replayed. Once the destructor returns, the callback is not running and never
// runs again.
class ClientStatusObserver {
 public:
  using Callback = std::function<void(std::int32_t)>;

  ClientStatusObserver(ClientStatus& objectToObserve, Callback onStatusChange);
  ~ClientStatusObserver();
  ClientStatusObserver(const ClientStatusObserver&) = delete;
  ClientStatusObserver& operator=(const ClientStatusObserver&) = delete;

  ClientStatus& objectToObserve;

 private:
  friend class ClientStatus;
  Callback m_onStatusChangeCallback;
};

}  // namespace ulmo
