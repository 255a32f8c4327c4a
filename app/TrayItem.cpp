#include "app/TrayItem.h"

#include <QCloseEvent>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/ULMOHubManager.h"
#include "windows/kit/BundleInfo.h"
#include "windows/kit/PlainText.h"

namespace ulmo {

namespace {

// Without a system tray this window is the only way to the menu, so closing it only minimises it.
class MenuWindow : public QWidget {
 public:
  explicit MenuWindow(QMenu* menu) {
    setObjectName(QStringLiteral("TrayMenuWindow"));
    setWindowTitle(BundleInfo::DisplayName());
    auto* layout = new QVBoxLayout(this);
    auto* icon = new QLabel(this);
    icon->setPixmap(TrayItem::LabelImage());
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* button = new QToolButton(this);
    button->setObjectName(QStringLiteral("TrayMenuButton"));
    button->setText(BundleInfo::DisplayName());
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The style draws the drop-down arrow inside the text's box, over the last letter; room for it
    // on both sides keeps the centred label clear of it.
    int arrow = button->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, button);
    button->setMinimumWidth(button->sizeHint().width() + 2 * arrow);
    layout->addWidget(button);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    showMinimized();
  }
};

}  // namespace

QPixmap TrayItem::LabelImage() {
  QPixmap image = BundleInfo::Image(QStringLiteral("LaunchIcon2"));
  if (image.isNull() || image.height() == 0) return image;
  return image.scaled(25 * image.width() / image.height(), 25, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

TrayItem::TrayItem(ULMOHubManager* uhm, SettingsStore* settings, bool preferSystemTray) : m_uhm(uhm) {
  m_menu = std::make_unique<MenuView>(uhm, settings, MenuView::Options{});
  if (preferSystemTray && QSystemTrayIcon::isSystemTrayAvailable()) {
    m_icon = std::make_unique<QSystemTrayIcon>(QIcon(LabelImage()));
    m_icon->setToolTip(BundleInfo::DisplayName());
    m_icon->setContextMenu(m_menu->Menu());
    // A left click shows the menu too, as a menu-bar item would.
    QObject::connect(m_icon.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) m_menu->Menu()->popup(QCursor::pos());
    });
  } else {
    m_fallback = new MenuWindow(m_menu->Menu());
  }
}

TrayItem::~TrayItem() {
  if (m_icon) m_icon->setContextMenu(nullptr);
  delete m_fallback.data();
  m_icon.reset();
  m_menu.reset();
}

void TrayItem::SetShown(bool shown) {
  if (m_shown == shown) return;
  m_shown = shown;
  if (m_icon) m_icon->setVisible(shown);
  if (m_fallback) m_fallback->setVisible(shown);
  if (shown) {
    if (m_uhm) m_uhm->GetDownloadInfo();
  }
}

}  // namespace ulmo
