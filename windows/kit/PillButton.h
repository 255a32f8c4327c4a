#pragma once

#include <QColor>
#include <QPushButton>

namespace ulmo {

// A borderless button whose label sits on a filled, rounded background: 13-point text, 25 of space
// left and right, 6 above and below, corner radius 5.
class PillButton : public QPushButton {
 public:
  PillButton(const QString& text, QColor textColor, QColor background, QWidget* parent = nullptr);
};

// The two fillings the windows use.
QColor StandardBlue();
QColor ButtonGrey();

}  // namespace ulmo
