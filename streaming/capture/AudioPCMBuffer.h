#pragma once

#include <cstdint>

namespace ulmo {

// The computer's sound as one capture delivers it: 32-bit float, one plane per channel
// (deinterleaved). The planes are lent for the duration of the call that hands the buffer over;
// a handler copies what it keeps.
struct AudioPCMBuffer {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::uint32_t frameLength = 0;
  const float* const* floatChannelData = nullptr;
};

}  // namespace ulmo
