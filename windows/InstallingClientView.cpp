/*
 * Shows an InstallClientFlow in a progress page. The flow's state calls Refresh through a guarded
 * pointer on each change, the first show starts the installation, and each 0.1 s tick lets the
 * flow poll until it returns false.
 */
#include "windows/InstallingClientView.h"

#include <QPointer>

#include "windows/kit/AppControl.h"

namespace ulmo {

InstallingClientView::InstallingClientView(InstallClientFlow::Dependencies deps, QWidget* parent)
    : ProgressPage(Layout{600, 155, 50, QString(), QStringLiteral("OK")}, 100, parent), flow(std::move(deps)) {
  setObjectName(QStringLiteral("InstallingClientView"));
  // OK closes whichever window is key, not this view directly.
  connect(blueButton, &QPushButton::clicked, this, [] { AppControl::CloseKeyWindow(); });
  QPointer<InstallingClientView> self(this);
  flow.state().onChange = [self] {
    if (self) self->Refresh();
  };
  Refresh();
}

InstallingClientView::~InstallingClientView() {
  // The hub server's callback keeps the state; it must not reach this widget any more.
  flow.state().onChange = nullptr;
  // The handler is cleared first, so ResetState can't reach this widget through it.
  flow.ResetState();
}

void InstallingClientView::OnFirstShow() {
  flow.StartInstall();
}

void InstallingClientView::Tick() {
  // No Refresh here; redraws come only through onChange.
  if (!flow.OnTimerTick()) timer.stop();
}

void InstallingClientView::Refresh() {
  const auto& state = flow.state();
  SetTexts(state.txtTitle, state.txtDescription);
  SetProgress(state.progress);
  blueButton->setText(QString::fromStdString(state.txtButton));
  blueButton->setVisible(flow.ButtonShown());
}

}  // namespace ulmo
