#pragma once

#include <string_view>

namespace ulmo {

// Orders two version texts as people read them: from the left, runs of digits by their numeric
// value and every other character by its character value, independent of locale. So "1.2.9" orders
// before "1.2.10", and "1.2" before "1.2.0". Negative, zero or positive like strcmp.
int CompareVersionsNumerically(std::string_view left, std::string_view right);

// Whether `running` orders strictly before `newest`.
inline bool IsOlderVersion(std::string_view running, std::string_view newest) {
  return CompareVersionsNumerically(running, newest) < 0;
}

}  // namespace ulmo
