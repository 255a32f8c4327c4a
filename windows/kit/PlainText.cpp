/*
 * Keeps outside text from being read as markup: labels are set to plain text, and both parts of a
 * link are HTML-escaped.
 */
#include "windows/kit/PlainText.h"

namespace ulmo {

QLabel* MakePlainText(QLabel* label) {
  // A null label passes through unchanged.
  if (label) label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  MakePlainText(label);
  label->setText(text);
  return label;
}

QString HtmlLink(const QString& text, const QString& address) {
  if (address.isEmpty()) return text.toHtmlEscaped();
  return QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), text.toHtmlEscaped());
}

}  // namespace ulmo
