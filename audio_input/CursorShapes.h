#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ulmo {

// Cursor shape identifiers the headset draws.
inline constexpr std::int32_t kCursorShapeArrow = 0;
inline constexpr std::int32_t kCursorShapeIBeam = 1;
inline constexpr std::int32_t kCursorShapeResizeLeftRight = 5;
inline constexpr std::int32_t kCursorShapeResizeUpDown = 6;
inline constexpr std::int32_t kCursorShapePointingHand = 8;

// Digests of the reference cursor pictures: the application's own images first, then the standard
// cursors. Absent where a picture could not be read.
struct CursorDigests {
  std::optional<std::string> m_leftrightArrowMd5, m_updownArrowMd5, m_nwseArrowMd5, m_neswArrowMd5,
      m_leftArrowMd5, m_rightArrowMd5, m_downArrowMd5, m_upArrowMd5;
  std::optional<std::string> m_arrowMd5, m_pointingHandMd5, m_iBeamMd5, m_resizeLeftMd5, m_resizeRightMd5,
      m_resizeUpMd5, m_resizeDownMd5, m_resizeLeftRightMd5, m_resizeUpDownMd5;
};

// What the current cursor's digest stands for: a shape to report, a console line, or neither.
struct CursorMatch {
  std::optional<std::int32_t> shape;
  std::optional<std::string> consoleLine;
};

// The first reference equal to the digest decides, in a fixed order; two absent digests are equal,
// so a moment without a cursor picture matches the first reference that could not be read.
CursorMatch MatchCursorDigest(const CursorDigests& digests, const std::optional<std::string>& current);

}  // namespace ulmo
