#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ulmo {

// The build's environment name, sent with update requests and shown in version texts.
inline constexpr std::string_view g_updateEnv{"beta"};

// Where window routes go: the application registers its handler at start (it opens the URL with
// the desktop, routing "myApp://" to its own windows). Passing an empty function unregisters it.
using AppRouteSink = std::function<void(const std::string& url)>;
void SetAppRouteSink(AppRouteSink sink);

// Hands a URL text to the route sink. A text that is no URL does nothing; a request before the
// application registered its sink is logged and dropped.
void OpenAppWindow(std::string_view url);
// The route functions: each opens one fixed route.
void OpenAboutWindow();       // "myApp://myAbout"
void OpenUpdaterWindow();     // "myApp://myUpdater"
void OpenDownloadWindow();    // "myApp://myDownload"
void OpenInstallWindow();     // "myApp://myInstall"
void OpenSaveLogWindow();     // "myApp://mySaveLog"
void OpenPermissionWindow();  // "myApp://myPermission"
void OpenBlockWindow();       // "myApp://myBlock", the event-block window

// Whether the text forms a URL: a scheme, a colon, and only characters a URL may carry.
bool IsUrlText(std::string_view text);

}  // namespace ulmo
