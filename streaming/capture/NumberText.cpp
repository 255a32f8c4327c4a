/*
 * Formats numbers for log lines. DoubleText uses the shortest round-trip form from to_chars and
 * appends ".0" only when the text has no point, exponent or 'n', so 1920 prints "1920.0", while
 * 1e+21, nan and inf stay unchanged.
 */
#include "streaming/capture/NumberText.h"

#include <charconv>

namespace ulmo {

std::string DoubleText(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // n: nan and inf
  return text;
}

std::string RectText(const DisplayRect& rect) {
  return "(" + DoubleText(rect.x) + ", " + DoubleText(rect.y) + ", " + DoubleText(rect.width) + ", " +
         DoubleText(rect.height) + ")";
}

std::string PointText(double x, double y) { return "(" + DoubleText(x) + ", " + DoubleText(y) + ")"; }

}  // namespace ulmo
