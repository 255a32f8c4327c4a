#include "app/QtWindowSystem.h"

#include <QGuiApplication>
#include <QScreen>

#include "app/ULMOHubMacApp.h"

namespace ulmo {

SceneWindow* QtWindowSystem::Find(WindowId window) {
  for (SceneWindow* candidate : m_app.Windows()) {
    if (candidate->Serial() == window) return candidate;
  }
  return nullptr;
}

std::vector<WindowId> QtWindowSystem::Windows() {
  std::vector<WindowId> ids;
  for (SceneWindow* window : m_app.Windows()) ids.push_back(window->Serial());
  return ids;
}

std::optional<std::string> QtWindowSystem::Identifier(WindowId window) {
  SceneWindow* found = Find(window);
  if (!found || found->Identifier().isEmpty()) return std::nullopt;
  return found->Identifier().toStdString();
}

PixelSize QtWindowSystem::MainDisplayPixels() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  QSize size = screen->geometry().size() * screen->devicePixelRatio();
  return {size.width(), size.height()};
}

void QtWindowSystem::MoveTopLeft(WindowId window, int x, int y) {
  SceneWindow* found = Find(window);
  if (!found) return;
  // The caller counts y upward from the main display's bottom edge; Qt counts down from its top.
  int height = MainDisplayPixels().height;
  if (InputShield* shield = found->Shield()) {
    shield->MoveTo(QPoint(x, height - y));
    return;
  }
  found->move(x, height - y);
}

void QtWindowSystem::SetCollectionBehavior(WindowId, std::uint32_t) {
  // X11 has no spaces: a window is on every desktop already when the window manager has none.
}

void QtWindowSystem::OrderFrontRegardless(WindowId window) {
  SceneWindow* found = Find(window);
  if (!found) return;
  if (InputShield* shield = found->Shield()) {
    shield->Show();
    return;
  }
  found->show();
  found->raise();
}

void QtWindowSystem::OrderOut(WindowId window) {
  SceneWindow* found = Find(window);
  if (!found) return;
  if (InputShield* shield = found->Shield()) shield->Hide();
  found->hide();
}

void QtWindowSystem::SetBackgroundColor(WindowId window, WindowColor color) {
  SceneWindow* found = Find(window);
  // An input-only window has no background to colour.
  if (!found || found->Shield()) return;
  found->setAttribute(Qt::WA_TranslucentBackground, color.alpha < 1.0);
  found->setStyleSheet(QStringLiteral("background-color: rgba(%1, %2, %3, %4);")
                           .arg(int(color.red * 255))
                           .arg(int(color.green * 255))
                           .arg(int(color.blue * 255))
                           .arg(color.alpha));
}

void QtWindowSystem::HideStandardButtons(WindowId window) {
  SceneWindow* found = Find(window);
  if (found && !found->Shield()) found->HideButtons(true);
}

void QtWindowSystem::SetLevel(WindowId window, int level) {
  SceneWindow* found = Find(window);
  // The shield is raised above every window whenever it is shown.
  if (!found || found->Shield()) return;
  bool visible = found->isVisible();
  found->setWindowFlag(Qt::WindowStaysOnTopHint, level >= WindowSystem::kScreenSaverLevel);
  if (visible) found->show();
}

}  // namespace ulmo
