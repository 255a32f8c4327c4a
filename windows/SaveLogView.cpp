#include "windows/SaveLogView.h"

#include <QPointer>

namespace ulmo {

namespace {

// The count's end closes this window itself, not whichever is key: with no window manager (or
// with the focus elsewhere) there is no key window, and the export window would stay at 0 with
// nothing left to close it.
SaveLogFlow::Dependencies ClosingOwnWindow(SaveLogFlow::Dependencies deps, QWidget* view) {
  deps.closeKeyWindow = [view] { view->window()->close(); };
  return deps;
}

}  // namespace

SaveLogView::SaveLogView(SaveLogFlow::Dependencies deps, QWidget* parent)
    : ProgressPage(Layout{600, 139, 50, QString(), QString()}, 1000, parent),
      flow(ClosingOwnWindow(std::move(deps), this)) {
  setObjectName(QStringLiteral("SaveLogView"));
  // The description is formatted text: the success line carries the support channel's link.
  description->setTextFormat(Qt::MarkdownText);
  description->setOpenExternalLinks(false);
  description->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(description, &QLabel::linkActivated, this, [this](const QString& link) { flow.OpenLink(link.toStdString()); });
  QPointer<SaveLogView> self(this);
  flow.state().onChange = [self] {
    if (self) self->Refresh();
  };
  Refresh();
}

SaveLogView::~SaveLogView() {
  flow.state().onChange = nullptr;
  if (WasShown()) flow.ResetAndReveal();
}

void SaveLogView::OnFirstShow() {
  flow.StartExport();
}

void SaveLogView::Tick() {
  if (!flow.OnTimerTick()) timer.stop();
}

void SaveLogView::Refresh() {
  const auto& state = flow.state();
  SetTexts(state.txtTitle, state.txtDescription);
  SetProgress(state.progress, state.isCurrentConnectStatus);
}

}  // namespace ulmo
