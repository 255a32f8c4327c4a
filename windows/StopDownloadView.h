#pragma once

#include <QPushButton>
#include <QWidget>

#include "windows/download/DownloadFlow.h"

namespace ulmo {

// Asks whether to stop the paused installer download: "No" lets the download window resume it,
// "Yes" drops it and shows the status window.
class StopDownloadView : public QWidget {
 public:
  StopDownloadView(FileDownloader& downloader, StopDownloadActions actions, QWidget* parent = nullptr);

  QPushButton* noButton = nullptr;
  QPushButton* yesButton = nullptr;
};

}  // namespace ulmo
