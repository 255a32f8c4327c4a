#pragma once

#include <cstdint>
#include <memory>

#include "platform/display/VirtualDisplays.h"

namespace ulmo {

// A virtual display this module made; holding m_virtualDisplay keeps the display in existence.
struct VirtualDisplayInfo {
  std::shared_ptr<VirtualDisplay> m_virtualDisplay;
  std::int32_t m_fps = 0;
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
};

}  // namespace ulmo
