#pragma once

#include "windows/ProgressPage.h"
#include "windows/download/DownloadFlow.h"

namespace ulmo {

// The installer download window: starts the download when shown, shows its progress every second,
// "Stop" pauses it and asks, "OK" opens the downloaded file and quits.
class DownloadingView : public ProgressPage {
 public:
  DownloadingView(FileDownloader& downloader, std::string version, std::string url, DownloadFlow::Actions actions,
                  QWidget* parent = nullptr);

  // One timer tick (tests call it in place of the timer).
  void Tick() override;
  void Refresh();

  DownloadFlow flow;

 protected:
  void OnFirstShow() override;
  void changeEvent(QEvent* event) override;
};

}  // namespace ulmo
