#pragma once

#include <QProgressBar>

namespace ulmo {

// The thin progress bar of the download, update and log windows: 450 × 5, no text.
class ProgressBar : public QProgressBar {
 public:
  explicit ProgressBar(QWidget* parent = nullptr);
  // 0 to 1; values outside are clamped.
  void SetFraction(double fraction);
  double Fraction() const;
};

}  // namespace ulmo
