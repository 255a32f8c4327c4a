#pragma once

#include <cstdint>

#include "desk_protocol/Surface.h"

namespace ulmo {

// One element of a capture's frame stream: the frame's surface (the record holds a reference)
// and the frame's number within its stream.
struct CapturedData {
  SurfaceRef surfaceRef;
  std::uint64_t idx = 0;
};

}  // namespace ulmo
