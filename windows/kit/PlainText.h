#pragma once

#include <QLabel>

namespace ulmo {

// A QLabel guesses rich text from its content, so a name from outside could carry markup; labels
// that show such texts are switched to plain text.
QLabel* MakePlainText(QLabel* label);
// A new plain-text label.
QLabel* PlainLabel(const QString& text, QWidget* parent = nullptr);
// Rich text for a link to an address from the settings, both escaped; with no address, the text
// alone, so nothing offers to open an empty address.
QString HtmlLink(const QString& text, const QString& address);

}  // namespace ulmo
