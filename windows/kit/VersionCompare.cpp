/*
 * Compares version texts step by step. Where both sides stand on a digit, the whole digit runs are
 * compared as numbers; elsewhere single bytes are compared unsigned. When one text runs out first,
 * it orders first.
 */
#include "windows/kit/VersionCompare.h"

namespace ulmo {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares the digit runs starting at i and j by value, however long they are, and moves both past
// their runs.
int CompareDigitRuns(std::string_view a, std::size_t& i, std::string_view b, std::size_t& j) {
  while (i < a.size() && a[i] == '0' && i + 1 < a.size() && IsDigit(a[i + 1])) ++i;
  while (j < b.size() && b[j] == '0' && j + 1 < b.size() && IsDigit(b[j + 1])) ++j;
  // Leading zeros were skipped above, so a longer run is a larger number: "010" against "9"
  // compares "10" with "9", and length 2 beats 1.
  std::size_t endA = i, endB = j;
  while (endA < a.size() && IsDigit(a[endA])) ++endA;
  while (endB < b.size() && IsDigit(b[endB])) ++endB;
  int result = 0;
  if (endA - i != endB - j) {
    result = endA - i < endB - j ? -1 : 1;
  } else {
    // With equal lengths, text order matches numeric order, and runs of any length cannot
    // overflow.
    auto cmp = a.substr(i, endA - i).compare(b.substr(j, endB - j));
    result = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
  }
  i = endA;
  j = endB;
  return result;
}

}  // namespace

int CompareVersionsNumerically(std::string_view left, std::string_view right) {
  std::size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    if (IsDigit(left[i]) && IsDigit(right[j])) {
      if (int r = CompareDigitRuns(left, i, right, j); r != 0) return r;
      continue;
    }
    auto a = static_cast<unsigned char>(left[i]);
    auto b = static_cast<unsigned char>(right[j]);
    if (a != b) return a < b ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < left.size()) return 1;
  if (j < right.size()) return -1;
  return 0;
}

}  // namespace ulmo
