/*
 * Lays out a fixed-size page: a title and a wrapped description above a row made of the progress
 * bar and optional white and blue pill buttons. Subclasses fill the texts with SetTexts, move the
 * bar with SetProgress, and do their periodic work in Tick(). The timer that drives Tick() starts
 * only on the first show, right after OnFirstShow(), so a subclass can set up before the first
 * tick.
 */
#include "windows/ProgressPage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "windows/kit/PlainText.h"

namespace ulmo {

namespace {

QFont Font(int pixels, QFont::Weight weight) {
  QFont font;
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

}  // namespace

ProgressPage::ProgressPage(const Layout& layout, int tickMilliseconds, QWidget* parent) : QWidget(parent) {
  // The interval is set here, but the timer is not started until showEvent.
  timer.setInterval(tickMilliseconds);
  connect(&timer, &QTimer::timeout, this, [this] { Tick(); });
  setFixedSize(layout.width, layout.height);
  // The background colour comes from the palette, and autoFillBackground makes the widget paint
  // it.
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor::fromRgbF(0.97f, 0.97f, 0.97f));
  setPalette(palette);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, layout.titleTop, 0, 0);
  column->setSpacing(0);
  auto* text = new QVBoxLayout();
  text->setContentsMargins(40, 0, 40, 0);
  text->setSpacing(0);
  column->addLayout(text);
  title = PlainLabel(QString(), this);
  title->setObjectName(QStringLiteral("Title"));
  title->setFont(Font(20, QFont::DemiBold));
  title->setStyleSheet(QStringLiteral("color: black;"));
  text->addWidget(title);
  description = PlainLabel(QString(), this);
  description->setObjectName(QStringLiteral("Description"));
  description->setFont(Font(11, QFont::Normal));
  description->setStyleSheet(QStringLiteral("color: black;"));
  // The fixed 42-pixel height holds two wrapped lines at 11 pixels, so a longer text does not push
  // the bar row down.
  description->setFixedSize(520, 42);
  description->setWordWrap(true);
  description->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  text->addWidget(description);
  column->addSpacing(4);

  auto* row = new QHBoxLayout();
  row->setContentsMargins(30, 0, 30, 0);
  row->setSpacing(0);
  bar = new ProgressBar(this);
  // A flat grey track with a flat blue fill, both with rounded ends.
  bar->setStyleSheet(QStringLiteral("QProgressBar { background-color: rgb(230, 230, 230); border: none; border-radius: 2px; }"
                                    "QProgressBar::chunk { background-color: %1; border-radius: 2px; }")
                         .arg(StandardBlue().name()));
  row->addWidget(bar);
  // The row is the bar, a 10-pixel gap, the white button, the blue button, then a stretch. A
  // button whose label in the Layout is empty is not created and stays null.
  row->addSpacing(10);
  if (!layout.whiteButton.isEmpty()) {
    whiteButton = new PillButton(layout.whiteButton, Qt::black, Qt::white, this);
    whiteButton->setObjectName(QStringLiteral("WhiteButton"));
    row->addWidget(whiteButton);
  }
  if (!layout.blueButton.isEmpty()) {
    blueButton = new PillButton(layout.blueButton, Qt::white, StandardBlue(), this);
    blueButton->setObjectName(QStringLiteral("BlueButton"));
    // Hidden buttons keep their place in the row.
    QSizePolicy policy = blueButton->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    blueButton->setSizePolicy(policy);
    row->addWidget(blueButton);
  }
  row->addStretch(1);
  column->addLayout(row);
  // The fixed window heights leave less than the intended room below the row; what is left goes there.
  column->addStretch(1);
}

void ProgressPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Later shows, after a hide, neither call OnFirstShow() again nor restart the timer.
  if (m_shown) return;
  m_shown = true;
  OnFirstShow();
  timer.start();
}

void ProgressPage::SetTexts(const std::string& titleText, const std::string& descriptionText) {
  title->setText(QString::fromStdString(titleText));
  description->setText(QString::fromStdString(descriptionText));
}

void ProgressPage::SetProgress(double fraction, bool visible) {
  bar->SetFraction(fraction);
  // The bar keeps its place when hidden, so the buttons beside it do not slide over.
  QSizePolicy policy = bar->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  bar->setSizePolicy(policy);
  // It shows only below 1: a fraction of 0.999 shows the bar, while 1.0 or more hides it.
  bar->setVisible(visible && fraction < 1);
}

}  // namespace ulmo
