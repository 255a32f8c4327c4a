#pragma once

#include <functional>
#include <string>

#include "windows/download/FileDownloader.h"

namespace ulmo {

// What the download window does, without its widgets: the start, the one-second tick, the button
// and the activation. Main thread only.
class DownloadFlow {
 public:
  struct Actions {
    std::function<void(const std::string& url)> openRoute;
    // Queued: runs after the caller has returned.
    std::function<void()> closeKeyWindow;
    // Opens the downloaded file with the desktop's program for it (one argument, the path).
    std::function<void(const std::string& path)> openFile;
    std::function<void()> terminate;
    std::function<void(const std::string&)> print;
    // g_isStopDownloadWinOpen of the scenes.
    std::function<bool()> isStopWindowOpen;
  };

  DownloadFlow(FileDownloader& downloader, std::string version, std::string url, Actions actions);

  void OnAppear();
  // False once the timer has stopped for good.
  bool Tick();
  void PressButton();
  void OnBecameKey();

  double progress = 0;
  std::string txtButton = "Stop";
  std::string txtTitle = "Downloading update...";
  std::string txtDescription;
  bool timerRunning = true;

 private:
  bool StopWindowOpen() const;

  FileDownloader& m_downloader;
  std::string m_version;
  std::string m_url;
  Actions m_actions;
};

// The stop window's two answers (each logs first, then acts on the main queue through `later`).
struct StopDownloadActions {
  std::function<void(std::function<void()>)> later;
  std::function<void(const std::string& url)> openRoute;
  std::function<void()> closeKeyWindow;
};
void StopDownloadNo(const StopDownloadActions& actions);
void StopDownloadYes(FileDownloader& downloader, const StopDownloadActions& actions);

}  // namespace ulmo
