#pragma once

#include <cstdint>
#include <optional>

namespace ulmo {

// A display's rectangle in global screen coordinates (top-left origin), in pixels.
struct DisplayArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const DisplayArea&) const = default;
};

// The displays the headset addresses by id, as the input module needs them.
class DisplayBounds {
 public:
  virtual ~DisplayBounds() = default;
  // None for an id no display carries now.
  virtual std::optional<DisplayArea> Bounds(std::uint32_t displayId) = 0;
  // The main display (the one holding the top-left origin of the screen); none without displays.
  virtual std::optional<std::uint32_t> MainDisplayId() = 0;
};

}  // namespace ulmo
