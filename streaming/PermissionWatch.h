#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ulmo {

// Whether anyone looks at the permissions' state right now: a window that shows it holds a token
// while it is shown. The desk host polls the system's permission answers only while someone looks
// or a headset is connected, so an idle program has nothing waking it every second.
class PermissionWatch {
 public:
  // The process-wide instance the windows and the desk host share.
  static PermissionWatch& Shared();

  PermissionWatch();
  PermissionWatch(const PermissionWatch&) = delete;
  PermissionWatch& operator=(const PermissionWatch&) = delete;

  // Someone looks until the token is dropped. The first token tells the listeners, on the thread
  // that asks for it. Tokens may outlive the instance.
  std::shared_ptr<void> Watch();
  bool Watched() const;

  using ListenerId = std::uint64_t;
  // Called, outside every lock here, whenever the number of watchers goes from none to one.
  ListenerId AddListener(std::function<void()> onWatched);
  void RemoveListener(ListenerId id);

 private:
  struct State {
    mutable std::mutex mutex;
    int watchers = 0;
    ListenerId nextListener = 1;
    std::map<ListenerId, std::function<void()>> listeners;
  };
  std::shared_ptr<State> m_state;
};

}  // namespace ulmo
