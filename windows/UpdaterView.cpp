/*
 * Shows one of three panes in a stacked layout: the update offer, up to date, or still checking or
 * unable to check. The constructor builds all three once, wires the buttons and makes Refresh the
 * model's onChange. The first show sends the download-info request, and each model change then
 * rewrites the texts and switches the pane. Later closes the key window, while Download opens the
 * download window on the main queue before closing. The destructor unhooks onChange because the
 * shared model can outlive the view.
 */
#include "windows/UpdaterView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "foundation/shell/AppRoutes.h"
#include "windows/kit/AppControl.h"
#include "windows/kit/BundleInfo.h"
#include "windows/kit/PillButton.h"
#include "windows/kit/PlainText.h"

namespace ulmo {

namespace {

// Every text line of the panes: 13-pixel black, centred and wrapped, bold or not.
QLabel* Line(const QString& text, bool bold, QWidget* parent) {
  QLabel* label = PlainLabel(text, parent);
  QFont font;
  font.setPixelSize(13);
  font.setBold(bold);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color: black;"));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

// Starts a pane's column with margins, a leading stretch and the hint icon; callers append their
// lines and end with a stretch so the content stays vertically centred.
QVBoxLayout* PaneColumn(QWidget* pane) {
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 10, 0, 10);
  column->setSpacing(5);
  column->addStretch(1);
  auto* icon = new QLabel(pane);
  icon->setPixmap(BundleInfo::Image(QStringLiteral("HintIcon")));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  return column;
}

}  // namespace

UpdaterView::UpdaterView(std::shared_ptr<checkUpdate> model, QWidget* parent) : QWidget(parent), cu(std::move(model)) {
  setObjectName(QStringLiteral("UpdaterView"));
  setFixedSize(300, 237);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor::fromRgbF(0.97f, 0.97f, 0.97f));
  setPalette(palette);
  // Indices follow the order the panes are added below: 0 is the update pane, 1 up to date, 2
  // unchecked. Refresh relies on that order.
  panes = new QStackedLayout(this);

  auto* updatePane = new QWidget(this);
  QVBoxLayout* column = PaneColumn(updatePane);
  column->addWidget(Line(QStringLiteral("Update available"), true, updatePane));
  // Left empty here; Refresh fills the version texts, since the model may not know them when the
  // view is built.
  updateLine = Line(QString(), false, updatePane);
  column->addWidget(updateLine);
  availableLine = Line(QString(), false, updatePane);
  availableLine->setContentsMargins(20, 0, 20, 0);
  column->addWidget(availableLine);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(16, 0, 16, 0);
  laterButton = new PillButton(QStringLiteral("Later"), Qt::black, ButtonGrey(), updatePane);
  downloadButton = new PillButton(QStringLiteral("Download"), Qt::white, StandardBlue(), updatePane);
  row->addWidget(laterButton);
  row->addStretch(1);
  row->addWidget(downloadButton);
  column->addLayout(row);
  column->addStretch(1);
  panes->addWidget(updatePane);

  auto* upToDatePane = new QWidget(this);
  column = PaneColumn(upToDatePane);
  column->addWidget(Line(QStringLiteral("Software is up to date."), true, upToDatePane));
  currentLine = Line(QString(), false, upToDatePane);
  column->addWidget(currentLine);
  QLabel* latest = Line(QStringLiteral("You are using the latest version of ULMO Hub."), false, upToDatePane);
  latest->setContentsMargins(20, 0, 20, 0);
  column->addWidget(latest);
  okBar = new QPushButton(QStringLiteral("OK"), upToDatePane);
  okBar->setFlat(true);
  okBar->setMinimumHeight(28);
  // The OK bar takes its colour from StandardBlue's name through the style sheet instead of being
  // a PillButton.
  okBar->setStyleSheet(QStringLiteral("QPushButton { color: white; background-color: %1; border: none;"
                                      " border-radius: 6px; font-size: 13px; }")
                           .arg(StandardBlue().name()));
  auto* barRow = new QHBoxLayout();
  barRow->setContentsMargins(15, 10, 10, 10);
  barRow->addWidget(okBar);
  column->addLayout(barRow);
  column->addStretch(1);
  panes->addWidget(upToDatePane);

  // Nothing known (the request is out, or the check could not be made): one line and Later, no
  // download and never the up-to-date pane.
  auto* uncheckedPane = new QWidget(this);
  column = PaneColumn(uncheckedPane);
  checkLine = Line(QString(), true, uncheckedPane);
  column->addWidget(checkLine);
  auto* laterRow = new QHBoxLayout();
  laterRow->setContentsMargins(16, 10, 16, 0);
  uncheckedLaterButton = new PillButton(QStringLiteral("Later"), Qt::black, ButtonGrey(), uncheckedPane);
  laterRow->addStretch(1);
  laterRow->addWidget(uncheckedLaterButton);
  laterRow->addStretch(1);
  column->addLayout(laterRow);
  column->addStretch(1);
  panes->addWidget(uncheckedPane);

  connect(laterButton, &QPushButton::clicked, this, [this] { Later(); });
  connect(uncheckedLaterButton, &QPushButton::clicked, this, [this] { Later(); });
  connect(downloadButton, &QPushButton::clicked, this, [this] { Download(); });
  // OK closes at once with CloseKeyWindowNow, while both Later buttons go through CloseKeyWindow.
  connect(okBar, &QPushButton::clicked, this, [] { AppControl::CloseKeyWindowNow(); });
  // Every model change redraws; the destructor clears this, so a change arriving after the view is
  // gone calls nothing.
  cu->onChange = [this] { Refresh(); };
  // Draws the model's current state before any request has been sent.
  Refresh();
}

UpdaterView::~UpdaterView() {
  // The model outlives the window while its requests are out.
  cu->onChange = nullptr;
}

void UpdaterView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show sends the request; hiding and showing again does not repeat it.
  if (m_shown) return;
  m_shown = true;
  cu->RequestDownloadInfo();
}

void UpdaterView::Refresh() {
  // The same suffix from VersionSuffix is appended to both the new and the current version, so the
  // two lines always carry matching suffixes.
  QString suffix = QString::fromStdString(VersionSuffix(g_updateEnv));
  QString version = QString::fromStdString(cu->newVersion) + suffix;
  updateLine->setText(QStringLiteral("ULMO Hub ") + version + QStringLiteral(" Update"));
  availableLine->setText(QStringLiteral("ULMO Hub ") + version +
                         QStringLiteral(" is now available.\nDownload now to update manually."));
  currentLine->setText(QStringLiteral("Current version : ") + QString::fromStdString(cu->currentVersion) + suffix);
  // Only the unchecked pane shows checkLine: a failed check gives the failure text, and any other
  // state gives the checking text.
  checkLine->setText(cu->check == checkUpdate::Check::failed ? QStringLiteral("Could not check for updates")
                                                              : QStringLiteral("Checking for updates…"));
  // hasUpdate wins over the check state. Without it, only an answered check shows pane 1, so with
  // hasUpdate false and check failed the index is 2.
  if (cu->hasUpdate) {
    panes->setCurrentIndex(0);
  } else {
    panes->setCurrentIndex(cu->check == checkUpdate::Check::answered ? 1 : 2);
  }
}

void UpdaterView::Later() {
  WriteUlmoHubLog(LogLevel::info, "(UpdaterView) Later button pressed", "");
  AppControl::CloseKeyWindow();
}

void UpdaterView::Download() {
  WriteUlmoHubLog(LogLevel::info, "Update button pressed.", "");
  // Opening the download window and closing this one are posted to the main queue rather than run
  // inside the click handler.
  MainQueue::Shared().async([] {
    OpenDownloadWindow();
    AppControl::CloseKeyWindowNow();
  });
}

}  // namespace ulmo
