#include "app/SceneWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace ulmo {

SceneWindow::SceneWindow(const WindowKind& kind, QWidget* content, std::uint64_t serial)
    : QWidget(nullptr, Qt::Window), m_kind(kind), m_content(content), m_serial(serial) {
  setAttribute(Qt::WA_DeleteOnClose);
  // A hidden title bar: on X11 the window manager draws no frame at all; the content carries the
  // window's own buttons.
  if (kind.hiddenTitleBar) setWindowFlag(Qt::FramelessWindowHint, true);
  // Drawn by nothing, it blocks without ever showing in the screen or the headset's video.
  if (kind.routeWord == "myBlock") m_shield = std::make_unique<InputShield>(QRect(0, 0, kind.width, kind.height));
  setObjectName(kind.identifier.empty() ? QString::fromUtf8(kind.routeWord.data(), int(kind.routeWord.size()))
                                        : QString::fromUtf8(kind.identifier.data(), int(kind.identifier.size())));
  setProperty("routeWord", QString::fromUtf8(kind.routeWord.data(), int(kind.routeWord.size())));
  if (!kind.title.empty()) setWindowTitle(QString::fromUtf8(kind.title.data(), int(kind.title.size())));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // A resizable window's content fills it (the web mirror's page); a fixed one sits centred.
  if (content) layout->addWidget(content, 0, kind.resizable ? Qt::Alignment() : Qt::AlignCenter);
  if (kind.width > 0 && kind.height > 0) {
    if (kind.resizable) {
      resize(kind.width, kind.height);
    } else {
      // A fixed content frame: the window takes the content's size and cannot be resized.
      if (content) content->setFixedSize(kind.width, kind.height);
      setFixedSize(kind.width, kind.height);
    }
  } else if (!kind.resizable) {
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }
}

QString SceneWindow::Identifier() const {
  if (m_kind.identifier.empty()) return {};
  return QString::fromUtf8(m_kind.identifier.data(), int(m_kind.identifier.size())) + QStringLiteral("-") +
         QString::number(m_serial);
}

void SceneWindow::CentreOnMainDisplay() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  adjustSize();
  QRect area = screen->geometry();
  QSize size = frameGeometry().size().expandedTo(this->size());
  move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
}

void SceneWindow::HideButtons(bool all) {
  Qt::WindowFlags flags = windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  flags &= ~(Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  if (all) flags &= ~Qt::WindowMaximizeButtonHint;
  bool visible = isVisible();
  setWindowFlags(flags);
  // Changing the flags hides a shown window; it stays where it was.
  if (visible) show();
}

void SceneWindow::MakeInvisible() {
  hide();
  HideButtons(true);
  setWindowFlag(Qt::NoDropShadowWindowHint, true);
  setAttribute(Qt::WA_TranslucentBackground, true);
  setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("background: transparent;"));
}

}  // namespace ulmo
