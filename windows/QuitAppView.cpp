/*
 * Builds a small fixed-size confirmation dialog: an icon, a title and a question, with "Not now"
 * and "Quit" buttons. "Not now" closes only the window holding this view, through the main queue.
 * "Quit" ends the application through AppControl.
 */
#include "windows/QuitAppView.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "foundation/runtime/MainQueue.h"
#include "windows/WindowLook.h"
#include "windows/kit/AppControl.h"
#include "windows/kit/PillButton.h"

namespace ulmo {

QuitAppView::QuitAppView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("QuitAppView"));
  setFixedSize(260, 194);
  SetBackground(this, QColor::fromRgbF(0.97f, 0.97f, 0.97f));
  // "Noto Sans" comes with fonts-noto-core; where it is missing Qt takes its nearest sans-serif.
  const QString family = QStringLiteral("Noto Sans");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addStretch(1);
  column->addWidget(IconLabel(QStringLiteral("HintIcon"), 48, this), 0, Qt::AlignHCenter);
  auto* title = TextLabel(QStringLiteral("Quit ULMO Hub"), 17, true, this);
  // Replaces the font TextLabel chose with the same size and weight in the named family.
  title->setFont(WindowFont(17, true, family));
  column->addWidget(title, 0, Qt::AlignHCenter);
  column->addSpacing(5);
  auto* question = TextLabel(QStringLiteral("Are you sure you want to quit ULMO Hub?"), 11, false, this);
  question->setFont(WindowFont(11, false, family));
  column->addWidget(question, 0, Qt::AlignHCenter);
  column->addSpacing(5);
  // The bottom margin of 30 keeps the buttons off the window's lower edge. The stretch pushes the
  // two buttons to opposite sides.
  auto* row = new QHBoxLayout();
  row->setContentsMargins(30, 0, 30, 30);
  auto* notNow = new PillButton(QStringLiteral("Not now"), Qt::black, ButtonGrey(), this);
  notNow->setObjectName(QStringLiteral("NotNow"));
  auto* quit = new PillButton(QStringLiteral("Quit"), Qt::white, StandardBlue(), this);
  quit->setObjectName(QStringLiteral("Quit"));
  row->addWidget(notNow, 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(quit, 0, Qt::AlignVCenter);
  column->addLayout(row);
  connect(notNow, &QPushButton::clicked, this, [this] { NotNow(); });
  connect(quit, &QPushButton::clicked, this, [this] { Quit(); });
}

void QuitAppView::NotNow() {
  // Its own window, not whichever happens to be key when the queue gets to it.
  QPointer<QWidget> window(this->window());
  // The close runs after the click handler returns. The QPointer skips it if the window has
  // already been destroyed.
  MainQueue::Shared().async([window] {
    if (window) window->close();
  });
}

// Nothing is saved or confirmed here; the click itself is the confirmation.
void QuitAppView::Quit() { AppControl::Terminate(); }

}  // namespace ulmo
