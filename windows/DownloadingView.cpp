/*
 * Shows a DownloadFlow in a progress page. Both buttons call the flow's PressButton, the first
 * show and window activation are passed on to the flow, and each one-second tick advances the flow
 * and redraws from its texts and progress.
 */
#include "windows/DownloadingView.h"

#include <QEvent>

namespace ulmo {

DownloadingView::DownloadingView(FileDownloader& downloader, std::string version, std::string url,
                                 DownloadFlow::Actions actions, QWidget* parent)
    : ProgressPage(Layout{600, 153, 35, QStringLiteral("Stop"), QStringLiteral("OK")}, 1000, parent),
      flow(downloader, std::move(version), std::move(url), std::move(actions)) {
  setObjectName(QStringLiteral("DownloadingView"));
  connect(whiteButton, &QPushButton::clicked, this, [this] { flow.PressButton(); });
  connect(blueButton, &QPushButton::clicked, this, [this] { flow.PressButton(); });
  Refresh();
}

void DownloadingView::OnFirstShow() {
  flow.OnAppear();
}

void DownloadingView::changeEvent(QEvent* event) {
  ProgressPage::changeEvent(event);
  // Only gaining activation counts, since losing it also sends ActivationChange.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) flow.OnBecameKey();
}

void DownloadingView::Tick() {
  // The timer stops once the flow returns false, but Refresh still runs so the final state is
  // shown.
  if (!flow.Tick()) timer.stop();
  Refresh();
}

void DownloadingView::Refresh() {
  SetTexts(flow.txtTitle, flow.txtDescription);
  // Done is read from the button text "OK", and the bar is then full whatever the progress says.
  bool done = flow.txtButton == "OK";
  SetProgress(done ? 1.0 : flow.progress);
  // White "Stop" while downloading, blue "OK" once done.
  whiteButton->setVisible(!done);
  blueButton->setVisible(done);
}

}  // namespace ulmo
