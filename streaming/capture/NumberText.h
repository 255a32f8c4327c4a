#pragma once

#include <string>

#include "platform/display/DisplayList.h"

namespace ulmo {

// A double as the log lines print it: the shortest text that reads back to the same value, with
// ".0" on whole numbers ("1920.0", "0.5").
std::string DoubleText(double value);
// "(x, y, width, height)" and "(x, y)".
std::string RectText(const DisplayRect& rect);
std::string PointText(double x, double y);

}  // namespace ulmo
