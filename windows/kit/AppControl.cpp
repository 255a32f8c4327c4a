/*
 * Routes window and desktop actions: closing the active window, quitting, opening app routes, and
 * handing addresses, files or folders to xdg-open. Each external start goes through Launch, which
 * calls the launcher set by SetLauncher when there is one and otherwise starts a detached process.
 */
#include "windows/kit/AppControl.h"

#include <mutex>

#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QWidget>

#include "foundation/runtime/MainQueue.h"
#include "foundation/shell/AppRoutes.h"

namespace ulmo::AppControl {

namespace {

std::mutex g_launcherMutex;
Launcher g_launcher;

bool Launch(const QString& program, const QStringList& arguments) {
  // The launcher is copied under the lock and called outside it, so a slow launcher holds no lock
  // and a concurrent SetLauncher cannot swap it mid-call.
  Launcher launcher;
  {
    std::lock_guard lock(g_launcherMutex);
    launcher = g_launcher;
  }
  if (launcher) return launcher(program, arguments);
  return QProcess::startDetached(program, arguments);
}

}  // namespace

void SetLauncher(Launcher launcher) {
  std::lock_guard lock(g_launcherMutex);
  g_launcher = std::move(launcher);
}

void CloseKeyWindowNow() {
  if (QWidget* key = QApplication::activeWindow()) key->close();
}

void CloseKeyWindow() { MainQueue::Shared().async([] { CloseKeyWindowNow(); }); }

void Terminate() {
  // exit(), not quit(): a quit asks every window to close first, and a window may refuse.
  MainQueue::Shared().async([] { QCoreApplication::exit(0); });
}

void OpenRoute(const std::string& url) { OpenAppWindow(url); }

bool OpenUrl(const QString& address) {
  if (address.isEmpty()) return false;
  return Launch("xdg-open", {address});
}

bool OpenFile(const QString& path) {
  if (path.isEmpty()) return false;
  return Launch("xdg-open", {QFileInfo(path).absoluteFilePath()});
}

bool RevealFile(const QString& path) {
  if (path.isEmpty()) return false;
  // absolutePath drops the file name, so "/a/b.txt" opens the folder "/a".
  return Launch("xdg-open", {QFileInfo(path).absolutePath()});
}

}  // namespace ulmo::AppControl
