#include "windows/download/DownloadFlow.h"

#include "foundation/log/Log.h"

namespace ulmo {

DownloadFlow::DownloadFlow(FileDownloader& downloader, std::string version, std::string url, Actions actions)
    : m_downloader(downloader), m_version(std::move(version)), m_url(std::move(url)), m_actions(std::move(actions)) {
  txtDescription = "The update file for ULMO Hub " + m_version + " is being downloaded. Please wait.";
}

bool DownloadFlow::StopWindowOpen() const { return m_actions.isStopWindowOpen && m_actions.isStopWindowOpen(); }

void DownloadFlow::OnAppear() { m_downloader.Start(m_url); }

bool DownloadFlow::Tick() {
  if (!timerRunning) return false;
  // 1 only once the finished file is in place (the downloader keeps it below 1 until then).
  progress = g_downloadProgress.load();
  if (progress >= 1 && m_downloader.state() == FileDownloader::State::finished) {
    timerRunning = false;
    txtButton = "OK";
    txtTitle = "Download successful";
    // A disk image dragged to Applications has no meaning here: the file opens with the desktop's
    // program for it, which installs it.
    txtDescription = "The version file has been downloaded successfully. Press OK to open it and install ULMO Hub.";
    return false;
  }
  if (progress >= 1) progress = 0;
  txtButton = "Stop";
  txtTitle = "Downloading version...";
  txtDescription = "Version " + m_version + " is downloading, please wait.";
  return true;
}

void DownloadFlow::PressButton() {
  if (!timerRunning && txtButton == "OK") {
    m_actions.closeKeyWindow();
    std::filesystem::path file = m_downloader.Destination();
    if (!file.empty()) m_actions.openFile(std::filesystem::absolute(file).string());
    m_actions.terminate();
    return;
  }
  if (StopWindowOpen()) return;
  // Only a transfer that has received something can be stopped (with no length given the share
  // stays 0, so the bytes decide).
  bool running = m_downloader.state() == FileDownloader::State::downloading &&
                 (progress > 0 || m_downloader.BytesReceived() > 0);
  if (!running) return;
  m_downloader.Pause();
  m_actions.openRoute("myApp://myStopDownload");
}

void DownloadFlow::OnBecameKey() {
  if (m_actions.print) m_actions.print("App is active");
  if (StopWindowOpen()) return;
  if (m_downloader.resumeData()) {
    m_downloader.Resume();
    return;
  }
  if (g_isDownloadStopped.load()) {
    g_isDownloadStopped = false;
    m_actions.closeKeyWindow();
  }
}

void StopDownloadNo(const StopDownloadActions& actions) {
  WriteUlmoHubLog(LogLevel::info, "(StopDownloadView) \"No\" button pressed", "");
  actions.later([actions] {
    g_isDownloadStopped = false;
    actions.closeKeyWindow();
  });
}

void StopDownloadYes(FileDownloader& downloader, const StopDownloadActions& actions) {
  WriteUlmoHubLog(LogLevel::info, "(StopDownloadView) \"Yes\" button pressed.", "");
  actions.later([&downloader, actions] {
    g_isDownloadStopped = true;
    // The paused transfer's partial file goes with its resume data: nothing can continue it.
    downloader.DropResumeData();
    actions.openRoute("myApp://myAbout");
    actions.closeKeyWindow();
  });
}

}  // namespace ulmo
