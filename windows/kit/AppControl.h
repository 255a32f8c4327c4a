#pragma once

#include <functional>
#include <string>

#include <QString>
#include <QStringList>

namespace ulmo::AppControl {

// Starts a program with an argument list (never through a shell); true when it started.
using Launcher = std::function<bool(const QString& program, const QStringList& arguments)>;
// Tests record the launches instead; an empty launcher restores the real one.
void SetLauncher(Launcher launcher);

// Closes the application's key window on the main queue, after the caller has returned; nothing
// happens when no window is key.
void CloseKeyWindow();
// The same at once; main thread only.
void CloseKeyWindowNow();
// Ends the application on the main queue (its terminate handler runs as for every quit).
void Terminate();
// Opens a window route ("myApp://<word>").
void OpenRoute(const std::string& url);
// Opens an address in the user's web browser or viewer.
bool OpenUrl(const QString& address);
// Opens a file with the desktop's program for it.
bool OpenFile(const QString& path);
// Shows the folder that holds the file in the file browser.
bool RevealFile(const QString& path);

}  // namespace ulmo::AppControl
