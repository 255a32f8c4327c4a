/*
 * Holds a process-wide status value and passes each write to the callbacks of registered
 * observers. Observers add themselves on construction and remove themselves on destruction;
 * removal waits for a write in progress, as both take the write mutex.
 */
#include "desk_protocol/ClientStatus.h"

#include <algorithm>

namespace ulmo {

ClientStatus& ClientStatus::shared() {
  static ClientStatus* instance = new ClientStatus();  // never released: observers may outlive exit order
  return *instance;
}

void ClientStatus::setClientStatus(std::int32_t value) {
  std::lock_guard write(m_writeMutex);
  m_clientStatus.store(value, std::memory_order_release);
  std::vector<ClientStatusObserver*> observers;
  {
    std::lock_guard lock(m_observersMutex);
    // Callbacks run on a copy, without the list lock, so a callback may construct an observer;
    // that new observer misses this write.
    observers = m_observers;
  }
  // An observer cannot go away meanwhile: its destructor needs m_writeMutex.
  for (ClientStatusObserver* observer : observers) {
    if (observer->m_onStatusChangeCallback) observer->m_onStatusChangeCallback(value);
  }
}

void ClientStatus::Register(ClientStatusObserver* observer) {
  std::lock_guard lock(m_observersMutex);
  m_observers.push_back(observer);
}

void ClientStatus::Unregister(ClientStatusObserver* observer) {
  std::lock_guard write(m_writeMutex);
  // Same lock order as setClientStatus, write then list, so the two cannot deadlock.
  std::lock_guard lock(m_observersMutex);
  // remove drops every copy of a pointer registered more than once.
  m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

ClientStatusObserver::ClientStatusObserver(ClientStatus& observed, Callback onStatusChange)
    : objectToObserve(observed), m_onStatusChangeCallback(std::move(onStatusChange)) {
  objectToObserve.Register(this);
}

ClientStatusObserver::~ClientStatusObserver() { objectToObserve.Unregister(this); }

}  // namespace ulmo
