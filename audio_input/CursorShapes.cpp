/*
 * Maps the digest of the current cursor picture either to a shape number for the headset or to a
 * console line naming a resize cursor. It does this by comparing the digest against twelve
 * reference digests in a fixed table order.
 */
#include "audio_input/CursorShapes.h"

#include <array>
#include <utility>

namespace ulmo {

CursorMatch MatchCursorDigest(const CursorDigests& d, const std::optional<std::string>& current) {
  struct Row {
    const std::optional<std::string>* reference;
    CursorMatch result;
  };
  const std::array<Row, 12> order = {{
      {&d.m_arrowMd5, {kCursorShapeArrow, std::nullopt}},
      {&d.m_iBeamMd5, {kCursorShapeIBeam, std::nullopt}},
      {&d.m_pointingHandMd5, {kCursorShapePointingHand, std::nullopt}},
      {&d.m_resizeLeftRightMd5, {kCursorShapeResizeLeftRight, std::nullopt}},
      {&d.m_resizeUpDownMd5, {kCursorShapeResizeUpDown, std::nullopt}},
      {&d.m_leftrightArrowMd5, {std::nullopt, "resizeLeftRight"}},
      {&d.m_resizeLeftMd5, {std::nullopt, "resizeLeft"}},
      {&d.m_resizeRightMd5, {std::nullopt, "resizeRight"}},
      {&d.m_resizeUpMd5, {std::nullopt, "resizeUp"}},
      {&d.m_resizeDownMd5, {std::nullopt, "resizeDown"}},
      {&d.m_nwseArrowMd5, {std::nullopt, "nwse"}},
      {&d.m_neswArrowMd5, {std::nullopt, "nesw"}},
  }};
  // Optionals compare by string content when present. The first equal row wins, so the five shape
  // rows come before the named-line rows whenever two references share a digest.
  for (const auto& row : order)
    if (*row.reference == current) return row.result;
  // No row matched, so both fields of the result stay empty.
  return {};
}

}  // namespace ulmo
