#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ulmo {

using DisplayID = std::uint32_t;
// What the display calls answer; 0 is success.
using DisplayError = std::int32_t;
inline constexpr DisplayError kDisplaySuccess = 0;
// No display could be listed (no X server, a refused request).
inline constexpr DisplayError kDisplayFailure = 1000;

// A rectangle in global display coordinates: x to the right, y downward from the top-left corner
// of the main display, in points (pixels on X11).
struct DisplayRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DisplayRect&) const = default;
};

struct DisplayInfo {
  DisplayID id = 0;
  DisplayRect bounds;
  bool isMain = false;
  bool isVirtual = false;
  std::uint32_t vendor = 0;
  bool operator==(const DisplayInfo&) const = default;
};

// The computer's displays, physical and virtual, by id. An id stays the same for the life of its
// display and is the one every facility (capture, input) uses. Safe from any thread.
class DisplayList {
 public:
  virtual ~DisplayList() = default;

  // Every display that shows something: physical ones left to right, then the virtual ones. Empty
  // when none can be read.
  virtual std::vector<DisplayInfo> ActiveDisplays() = 0;
  virtual std::optional<DisplayInfo> FindDisplay(DisplayID id) = 0;
  virtual DisplayID MainDisplayID() = 0;
  // A zero rectangle for an id that names no display.
  virtual DisplayRect Bounds(DisplayID id) = 0;
  // 0 for a display that reports no vendor (and for an unknown id).
  virtual std::uint32_t VendorNumber(DisplayID id) = 0;

  // The lists as the capture module walks them: a count, then the ids, each of which may fail.
  virtual DisplayError OnlineDisplayCount(std::uint32_t* count) = 0;
  virtual DisplayError OnlineDisplayIDs(std::vector<DisplayID>* ids) = 0;
  virtual DisplayError ActiveDisplayCount(std::uint32_t* count) = 0;
  virtual DisplayError ActiveDisplayIDs(std::vector<DisplayID>* ids) = 0;
};

}  // namespace ulmo
