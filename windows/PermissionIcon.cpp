/*
 * Draws one permission as a fixed 80×88 tile that paints itself: the icon, a grey backing and an
 * error badge while ungranted, and the granted or ungranted mark at the bottom. The granted flag
 * and the hover flag both feed Scale(), so a change to either repaints through update().
 */
#include "windows/PermissionIcon.h"

#include <QMouseEvent>
#include <QPainter>

#include "windows/WindowLook.h"

namespace ulmo {

namespace {
constexpr int kIcon = 100;  // drawn at Scale() of this
}

PermissionIcon::PermissionIcon(const QString& image, int topPadding, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), m_image(image), m_topPadding(topPadding), m_onTap(std::move(onTap)) {
  setObjectName(image + QStringLiteral("Icon"));
  setFixedSize(80, 88);
  setAttribute(Qt::WA_Hover);
}

void PermissionIcon::SetGranted(bool granted) {
  // Setting the same value again skips the repaint.
  if (granted == m_granted) return;
  m_granted = granted;
  update();
}

void PermissionIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int size = static_cast<int>(kIcon * Scale());
  // The negative top padding pulls the icon up into the box.
  const QRect icon((width() - size) / 2, 30 + m_topPadding + (kIcon / 2 - size) / 2, size, size);
  if (!m_granted) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(0.8f, 0.8f, 0.8f, 0.6f));
    p.drawRoundedRect(icon.adjusted(-3, -3, 3, 3), 8, 8);
  }
  p.drawPixmap(icon, WindowIcon(m_image, size));
  if (!m_granted) {
    const int badge = size / 3;
    // The badge is a third of the icon (16 or 20 pixels), centred on its top-right corner.
    p.drawPixmap(QRect(icon.right() - badge / 2, icon.top() - badge / 2, badge, badge),
                 WindowIcon(QStringLiteral("permission_error_hint"), badge));
  }
  const int mark = 16;
  p.drawPixmap(QRect((width() - mark) / 2, height() - mark - 4, mark, mark),
               WindowIcon(m_granted ? QStringLiteral("granted") : QStringLiteral("ungranted"), mark));
}

void PermissionIcon::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  m_hovered = true;
  update();
}

void PermissionIcon::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  m_hovered = false;
  update();
}

void PermissionIcon::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // A release outside the tile cancels the tap.
  if (!m_granted && rect().contains(event->position().toPoint()) && m_onTap) m_onTap();
}

}  // namespace ulmo
