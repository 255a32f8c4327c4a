#pragma once

#include <QLabel>

namespace ulmo {

// A QLabel guesses rich text from its content, so a name from outside could carry markup; labels
// that show such texts are switched to plain text.
QLabel* MakePlainText(QLabel* label);
// A new plain-text label.
QLabel* PlainLabel(const QString& text, QWidget* parent = nullptr);

}  // namespace ulmo
