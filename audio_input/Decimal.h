#pragma once

#include <sstream>
#include <string>

namespace ulmo {

// A number as the console lines print it: the shortest form up to six significant digits.
inline std::string Decimal(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace ulmo
