/*
 * Builds the pill buttons from one style sheet filled with the given colours, and supplies the two
 * colours the windows pass in.
 */
#include "windows/kit/PillButton.h"

namespace ulmo {

PillButton::PillButton(const QString& text, QColor textColor, QColor background, QWidget* parent)
    : QPushButton(text, parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  // The pressed state uses the background 15% darker (darker(115)), so a press shows without a
  // second colour argument.
  setStyleSheet(QStringLiteral("QPushButton { color: %1; background-color: %2; border: none; border-radius: 5px;"
                               " padding: 6px 25px; font-size: 13px; }"
                               "QPushButton:pressed { background-color: %3; }")
                    .arg(textColor.name(), background.name(), background.darker(115).name()));
}

QColor StandardBlue() { return QColor(0, 122, 255); }
QColor ButtonGrey() { return QColor::fromRgbF(0.93f, 0.93f, 0.93f); }

}  // namespace ulmo
