/*
 * Builds the tray menu's rows from the hub manager's state, the driver flag and the settings'
 * addresses, then fills a QMenu with them and runs the chosen row's action. The driver flag comes
 * from a poll on a serial queue, started at each opening and repeated until the driver is found.
 * Results go back to the main queue through a shared lifeline pointer and trigger Rebuild only
 * when the flag changes. The destructor nulls that lifeline before stopping the queue.
 */
#include "app/MenuView.h"

#include "app/AudioDriver.h"
#include "app/core/AppConfig.h"
#include "foundation/runtime/MainQueue.h"
#include "foundation/shell/AppRoutes.h"
#include "windows/kit/AppControl.h"

namespace ulmo {

MenuView::MenuView(ULMOHubManager* uhm, SettingsStore* settings, Options options)
    : m_uhm(uhm),
      m_settings(settings),
      m_options(std::move(options)),
      m_menu(std::make_unique<QMenu>()),
      m_lifeline(std::make_shared<std::atomic<MenuView*>>(this)) {
  if (!m_options.isAudioDriverInstalled) {
    m_options.isAudioDriverInstalled = [] { return IsAudioDriverInstalled(*AudioDriverDevices()); };
  }
  if (!m_options.installAudioDriver) {
    m_options.installAudioDriver = [] { return InstallAudioDriver(*AudioDriverDevices()); };
  }
  m_menu->setObjectName(QStringLiteral("MenuView"));
  QObject::connect(m_menu.get(), &QMenu::aboutToShow, [this] { StartDriverPoll(); });
  // Each publish from the manager rebuilds the whole menu.
  if (m_uhm) m_subscription = m_uhm->Subscribe([this] { Rebuild(); });
  Rebuild();
}

MenuView::~MenuView() {
  // Nulled first, so a Publish task already queued on the main queue finds no menu and does
  // nothing.
  m_lifeline->store(nullptr);
  m_pollQueue.Stop();
  if (m_uhm) m_uhm->Unsubscribe(m_subscription);
}

void MenuView::Rebuild() {
  MenuState state;
  if (m_uhm) {
    state.connectedDeviceName = m_uhm->connectedDeviceName();
    state.connectMethod = m_uhm->connectMethod();
    state.hasUpdate = m_uhm->hasUpdate();
  }
  // False until the first poll answers.
  state.isAudioDriverInstalled = m_isAudioDriverInstalled;
  AppAddresses addresses = ReadAppAddresses(m_settings);
  state.supportAddress = addresses.support;
  state.eulaAddress = addresses.eula;
  state.privacyPolicyAddress = addresses.privacyPolicy;
  m_rows = BuildMenuRows(state);
  // clear() drops the actions but not the submenus, which are the menu's children: without this
  // every rebuild would leave one more behind, with its actions.
  for (QMenu* sub : m_menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
    sub->setParent(nullptr);
    sub->deleteLater();
  }
  m_menu->clear();
  Fill(m_menu.get(), m_rows);
}

void MenuView::Fill(QMenu* menu, const std::vector<MenuRow>& rows) {
  for (const MenuRow& row : rows) {
    switch (row.kind) {
      case MenuRow::Kind::separator: menu->addSeparator(); break;
      case MenuRow::Kind::submenu: {
        QMenu* sub = menu->addMenu(QString::fromStdString(row.text));
        sub->setEnabled(row.enabled);
        // Submenus recurse, so children nest to any depth.
        Fill(sub, row.children);
        break;
      }
      case MenuRow::Kind::item: {
        QAction* action = menu->addAction(QString::fromStdString(row.text));
        action->setEnabled(row.enabled);
        if (row.underlined) {
          QFont font = action->font();
          font.setUnderline(true);
          action->setFont(font);
        }
        // The row is captured by value, so the lambda keeps its copy after a Rebuild replaces
        // m_rows.
        QObject::connect(action, &QAction::triggered, [this, row] { Run(row); });
        break;
      }
    }
  }
}

void MenuView::Run(const MenuRow& row) {
  if (row.dismissFirst) m_menu->hide();
  switch (row.action) {
    case MenuRow::Action::none: break;
    case MenuRow::Action::route: OpenAppWindow(row.target); break;
    case MenuRow::Action::webPage: AppControl::OpenUrl(QString::fromStdString(row.target)); break;
    case MenuRow::Action::driverInstaller:
      // The sound server may take a moment: off the main thread, then the row follows the result.
      m_pollQueue.async([this] {
        // Short-circuits: if the install returns false, the check is skipped and false is
        // published.
        const bool installed = m_options.installAudioDriver() && m_options.isAudioDriverInstalled();
        Publish(installed);
      });
      break;
  }
}

void MenuView::StartDriverPoll() {
  // exchange returns the previous value, so a second opening during a running poll starts no
  // second chain.
  if (m_polling.exchange(true)) return;
  m_pollQueue.async([this] { PollOnce(); });
}

void MenuView::Publish(bool installed) {
  MainQueue::Shared().async([lifeline = m_lifeline, installed] {
    MenuView* self = lifeline->load();
    // Skipping an unchanged answer keeps the repeated polls from rebuilding the menu every
    // pollInterval.
    if (!self || self->m_isAudioDriverInstalled == installed) return;
    self->m_isAudioDriverInstalled = installed;
    self->Rebuild();
  });
}

void MenuView::PollOnce() {
  const bool installed = m_options.isAudioDriverInstalled();
  Publish(installed);
  // The chain ends at the first installed answer and clears the flag, so the next opening polls
  // afresh. Otherwise it asks again after pollInterval (2000 ms by default).
  if (installed) {
    m_polling = false;
    return;
  }
  m_pollQueue.after(m_options.pollInterval, [this] { PollOnce(); });
}

}  // namespace ulmo
