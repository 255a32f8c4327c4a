/*
 * Builds a fixed-size confirmation panel with an icon, a bold title, a wrapped question and a
 * No/Yes row, kept vertically centred by stretches above and below. The buttons only forward to
 * StopDownloadNo and StopDownloadYes with the actions given; Yes also hands over the downloader,
 * which is held by reference.
 */
#include "windows/StopDownloadView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "windows/kit/BundleInfo.h"
#include "windows/kit/PillButton.h"
#include "windows/kit/PlainText.h"

namespace ulmo {

StopDownloadView::StopDownloadView(FileDownloader& downloader, StopDownloadActions actions, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("StopDownloadView"));
  setFixedSize(260, 208);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor::fromRgbF(0.97f, 0.97f, 0.97f));
  setPalette(palette);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 10, 0, 10);
  column->setSpacing(5);
  // Stretches at both ends keep the block centred in the fixed 208-pixel height whatever the
  // question's wrapped height.
  column->addStretch(1);
  auto* icon = new QLabel(this);
  icon->setPixmap(BundleInfo::Image(QStringLiteral("HintIcon")));
  icon->setAlignment(Qt::AlignCenter);
  column->addWidget(icon);
  QLabel* title = PlainLabel(QStringLiteral("Stop version download"), this);
  QFont bold;
  bold.setPixelSize(13);
  bold.setBold(true);
  title->setFont(bold);
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(QStringLiteral("color: black;"));
  column->addWidget(title);
  QLabel* question = PlainLabel(QStringLiteral("Are you sure you want to stop version download?"), this);
  QFont plain;
  plain.setPixelSize(13);
  question->setFont(plain);
  question->setWordWrap(true);
  question->setAlignment(Qt::AlignCenter);
  question->setStyleSheet(QStringLiteral("color: black;"));
  question->setContentsMargins(20, 0, 20, 0);
  column->addWidget(question);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(30, 5, 30, 0);
  noButton = new PillButton(QStringLiteral("No"), Qt::black, ButtonGrey(), this);
  yesButton = new PillButton(QStringLiteral("Yes"), Qt::white, StandardBlue(), this);
  row->addWidget(noButton);
  row->addStretch(1);
  row->addWidget(yesButton);
  column->addLayout(row);
  column->addStretch(1);

  // The actions are copied into each handler, so clicks do not depend on the constructor's
  // argument after it returns.
  connect(noButton, &QPushButton::clicked, this, [actions] { StopDownloadNo(actions); });
  // The downloader is captured by reference, so it has to outlive this view for a Yes click to
  // reach it.
  connect(yesButton, &QPushButton::clicked, this, [&downloader, actions] { StopDownloadYes(downloader, actions); });
}

}  // namespace ulmo
