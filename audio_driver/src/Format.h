#pragma once

#include "ulmo_audio/PlugInInterface.h"

namespace ulmo_audio {

// The one format both streams carry: two interleaved 32-bit float channels, packed.
constexpr AudioStreamBasicDescription StreamFormat(Float64 sampleRate) {
  return {sampleRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
}

}  // namespace ulmo_audio
