#pragma once

#include <functional>

#include <QWidget>

namespace ulmo {

// One permission of the status window: the icon, drawn at half size, growing to 0.6 under the
// pointer while the permission is missing, with the error badge and a glow; "granted" or
// "ungranted" under it. A click while the permission is missing calls the handler.
class PermissionIcon : public QWidget {
 public:
  PermissionIcon(const QString& image, int topPadding, std::function<void()> onTap, QWidget* parent = nullptr);

  void SetGranted(bool granted);
  bool Granted() const { return m_granted; }
  bool Hovered() const { return m_hovered; }
  double Scale() const { return m_granted ? 0.5 : (m_hovered ? 0.6 : 0.5); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString m_image;
  int m_topPadding;
  std::function<void()> m_onTap;
  bool m_granted = false;
  bool m_hovered = false;
};

}  // namespace ulmo
