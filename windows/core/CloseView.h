#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/settings/SettingsStore.h"

namespace ulmo {

// Watches "PairingIndex" for the pairing window: once it becomes the empty text (the headset was
// accepted), the close function runs on the main queue. The change arrives on the writer's thread;
// after destruction nothing runs.
class CloseView {
 public:
  CloseView(std::shared_ptr<SettingsStore> userDefault, std::function<void()> close);
  ~CloseView();
  CloseView(const CloseView&) = delete;
  CloseView& operator=(const CloseView&) = delete;

  void OnChange(const std::string& keyPath, const std::optional<SettingValue>& newValue);

 private:
  std::shared_ptr<SettingsStore> m_userDefault;
  std::shared_ptr<std::function<void()>> m_close;
  SettingsStore::ObserverId m_observer = 0;
};

}  // namespace ulmo
