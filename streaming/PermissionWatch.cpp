/*
 * Counts live watch tokens in a State that the instance and every token share, and calls the
 * listeners each time the count rises from zero to one.
 */
#include "streaming/PermissionWatch.h"

#include <vector>

namespace ulmo {

PermissionWatch& PermissionWatch::Shared() {
  // Never destroyed: windows may drop their tokens while the process exits.
  static PermissionWatch* instance = new PermissionWatch();
  return *instance;
}

PermissionWatch::PermissionWatch() : m_state(std::make_shared<State>()) {}

std::shared_ptr<void> PermissionWatch::Watch() {
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard lock(m_state->mutex);
    // The listeners are copied under the lock and called after it is released, so a listener may
    // call back into this class.
    if (m_state->watchers++ == 0) {
      for (const auto& [id, listener] : m_state->listeners) tell.push_back(listener);
    }
  }
  for (const auto& listener : tell) listener();
  // The token points at the State but does not own it. Its deleter only decrements the count, and
  // the captured shared_ptr keeps the State alive.
  return std::shared_ptr<void>(m_state.get(), [state = m_state](void*) {
    std::lock_guard lock(state->mutex);
    --state->watchers;
  });
}

bool PermissionWatch::Watched() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->watchers > 0;
}

PermissionWatch::ListenerId PermissionWatch::AddListener(std::function<void()> onWatched) {
  std::lock_guard lock(m_state->mutex);
  const ListenerId id = m_state->nextListener++;
  m_state->listeners.emplace(id, std::move(onWatched));
  return id;
}

void PermissionWatch::RemoveListener(ListenerId id) {
  // It is declared before the guard, so it is destroyed after the guard releases the lock. An
  // unknown id changes nothing.
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(m_state->mutex);
  auto it = m_state->listeners.find(id);
  if (it == m_state->listeners.end()) return;
  dropped = std::move(it->second);
  m_state->listeners.erase(it);
}

}  // namespace ulmo
