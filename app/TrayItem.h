#pragma once

#include <memory>

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include "app/MenuView.h"

namespace ulmo {

class ULMOHubManager;
class SettingsStore;

// The tray item with its menu. Where the desktop has no system tray, a small window carries the
// same menu, so the program stays reachable.
class TrayItem {
 public:
  // The menu follows the state object `uhm` and reads its addresses from `settings`.
  TrayItem(ULMOHubManager* uhm, SettingsStore* settings, bool preferSystemTray = true);
  ~TrayItem();

  // Inserts or removes the item; each insertion is an appearance of its label, which asks the
  // update service again.
  void SetShown(bool shown);
  bool IsShown() const { return m_shown; }
  bool UsesSystemTray() const { return m_icon != nullptr; }

  MenuView& Menu() { return *m_menu; }
  // The window that carries the menu without a system tray; none with one.
  QWidget* FallbackWindow() const { return m_fallback.data(); }
  // The label's image: "LaunchIcon2" scaled to 25 high.
  static QPixmap LabelImage();

 private:
  ULMOHubManager* m_uhm;
  std::unique_ptr<MenuView> m_menu;
  std::unique_ptr<QSystemTrayIcon> m_icon;
  QPointer<QWidget> m_fallback;
  bool m_shown = false;
};

}  // namespace ulmo
