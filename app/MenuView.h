#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <QMenu>
#include <QPointer>

#include "app/core/MenuModel.h"
#include "app/core/ULMOHubManager.h"
#include "foundation/runtime/SerialQueue.h"

namespace ulmo {

// The tray item's menu: rebuilt from the menu model whenever the state object publishes, and on
// every opening, when it also starts the audio-driver poll. The poll asks afresh at each opening,
// so a device that went away with its sound server brings the install row back.
class MenuView {
 public:
  struct Options {
    // Whether the audio driver counts as installed, and the call that installs it; the sound
    // server's "ULMO Hub Mic" (app/AudioDriver.h) when empty.
    std::function<bool()> isAudioDriverInstalled;
    std::function<bool()> installAudioDriver;
    std::chrono::milliseconds pollInterval{2000};
  };

  MenuView(ULMOHubManager* uhm, SettingsStore* settings, Options options);
  ~MenuView();
  MenuView(const MenuView&) = delete;
  MenuView& operator=(const MenuView&) = delete;

  QMenu* Menu() { return m_menu.get(); }
  const std::vector<MenuRow>& Rows() const { return m_rows; }
  bool isAudioDriverInstalled() const { return m_isAudioDriverInstalled; }

  // Builds the rows again from the state object (main thread).
  void Rebuild();
  // Starts the driver poll unless one is running.
  void StartDriverPoll();

 private:
  void Fill(QMenu* menu, const std::vector<MenuRow>& rows);
  void Run(const MenuRow& row);
  void PollOnce();
  void Publish(bool installed);

  ULMOHubManager* m_uhm;
  SettingsStore* m_settings;
  Options m_options;
  std::unique_ptr<QMenu> m_menu;
  std::vector<MenuRow> m_rows;
  bool m_isAudioDriverInstalled = false;
  ULMOHubManager::SubscriberId m_subscription = 0;
  std::atomic<bool> m_polling{false};
  // Lets the poll's answers reach the menu only while it exists.
  std::shared_ptr<std::atomic<MenuView*>> m_lifeline;
  SerialQueue m_pollQueue{"com.ulmohub.checkAudioDriverDispatchQueue"};
};

}  // namespace ulmo
