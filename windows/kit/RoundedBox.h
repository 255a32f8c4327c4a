#pragma once

#include <QColor>
#include <QFrame>

namespace ulmo {

// A box with a filled, rounded background that holds other widgets.
class RoundedBox : public QFrame {
 public:
  explicit RoundedBox(QColor background, int radius = 8, QWidget* parent = nullptr);
};

}  // namespace ulmo
