/*
 * Closes the pairing window once the shared setting "PairingIndex" becomes the empty text. The
 * constructor registers an observer that forwards each change to OnChange, which logs it and posts
 * the close function to the main queue for the empty text only. The close function sits behind a
 * shared pointer, so a posted call holds just a weak reference and does nothing once the
 * destructor has reset it.
 */
#include "windows/core/CloseView.h"

#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"

namespace ulmo {

CloseView::CloseView(std::shared_ptr<SettingsStore> userDefault, std::function<void()> close)
    : m_userDefault(std::move(userDefault)), m_close(std::make_shared<std::function<void()>>(std::move(close))) {
  if (!m_userDefault) return;
  m_observer = m_userDefault->AddObserver(
      "PairingIndex", [this](const std::optional<SettingValue>&, const std::optional<SettingValue>& newValue) {
        OnChange("PairingIndex", newValue);
      });
}

CloseView::~CloseView() {
  if (m_userDefault) m_userDefault->RemoveObserver(m_observer);
  m_close.reset();
}

void CloseView::OnChange(const std::string& keyPath, const std::optional<SettingValue>& newValue) {
  WriteUlmoHubLog(LogLevel::info,
                  "(QRCodeView) Changed on key: " + keyPath +
                      ", value: " + (newValue ? DescribeSettingValue(*newValue, true) : std::string("nil")),
                  "");
  // Any other key, a removed value, a non-text value or a non-empty text leaves the window open.
  if (keyPath != "PairingIndex" || !newValue || !newValue->is_string() || !newValue->get<std::string>().empty()) return;
  std::weak_ptr<std::function<void()>> close = m_close;
  MainQueue::Shared().async([close] {
    if (auto alive = close.lock(); alive && *alive) (*alive)();
  });
}

}  // namespace ulmo
