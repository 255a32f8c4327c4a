/*
 * A frame filled and rounded by a style sheet; the object-name selector keeps child frames from
 * taking on the fill.
 */
#include "windows/kit/RoundedBox.h"

namespace ulmo {

RoundedBox::RoundedBox(QColor background, int radius, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("RoundedBox"));
  setStyleSheet(QStringLiteral("QFrame#RoundedBox { background-color: %1; border-radius: %2px; }")
                    .arg(background.name(QColor::HexArgb))
                    .arg(radius));
}

}  // namespace ulmo
