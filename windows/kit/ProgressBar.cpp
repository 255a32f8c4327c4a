/*
 * Maps a 0-to-1 fraction onto an integer bar of 1000 steps.
 */
#include "windows/kit/ProgressBar.h"

#include <algorithm>

namespace ulmo {

namespace {
constexpr int kSteps = 1000;
}

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
  setFixedSize(450, 5);
  setTextVisible(false);
  setRange(0, kSteps);
  setValue(0);
}

void ProgressBar::SetFraction(double fraction) {
  if (!(fraction >= 0)) fraction = 0;  // NaN too
  // The product is truncated, so 0.4567 becomes step 456 and Fraction() reads back 0.456.
  setValue(static_cast<int>(std::min(fraction, 1.0) * kSteps));
}

double ProgressBar::Fraction() const { return static_cast<double>(value()) / kSteps; }

}  // namespace ulmo
