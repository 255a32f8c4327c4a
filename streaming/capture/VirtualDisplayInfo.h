#pragma once

#include <cstdint>
#include <memory>

#include "platform/display/VirtualDisplays.h"

namespace ulmo {

// What every virtual display this module makes is named after (an index follows), so that a later
// run can tell the monitors an ended run left on the X server from other programs' monitors.
inline constexpr const char* kVirtualDisplayNamePrefix = "ZYL_Virtual_Display_";

// A virtual display this module made; holding m_virtualDisplay keeps the display in existence.
struct VirtualDisplayInfo {
  std::shared_ptr<VirtualDisplay> m_virtualDisplay;
  std::int32_t m_fps = 0;
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
};

}  // namespace ulmo
