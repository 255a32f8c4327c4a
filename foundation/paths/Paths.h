#pragma once

#include <filesystem>
#include <string>

namespace ulmo {

// Where the application keeps its files. Every "Library/..." location of the application hangs
// below LibraryFolder(), so moving that one root moves them all.

// $XDG_STATE_HOME, else ~/.local/state.
std::filesystem::path LibraryFolder();
// Library/Logs/<process name>: the folder holding DeskLog and HubLog.
std::filesystem::path LogsFolder();
// $XDG_CONFIG_HOME, else ~/.config: the settings suites live below it.
std::filesystem::path ConfigFolder();
// The user's home folder ($HOME, else the password database).
std::filesystem::path HomeFolder();
// The user's runtime folder ($XDG_RUNTIME_DIR), else the system's temporary folder: what lasts as
// long as the user's session, such as the locks of running instances.
std::filesystem::path RuntimeFolder();

// The application's read-only data (images, licence texts, the headset-client package): a
// "resources" folder beside the executable in a build tree, else <prefix>/share/ulmo-hub when
// installed (the executable in <prefix>/bin).
std::filesystem::path ResourceFolder();
// The user's Downloads folder: XDG_DOWNLOAD_DIR of the user-dirs file, else ~/Downloads.
std::filesystem::path DownloadsFolder();

// The running program's file name (not cut to the 15 characters of the kernel's thread name).
std::string ProcessName();

}  // namespace ulmo
