#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/input/InputPlatform.h"

namespace ulmo {

// The one byte form every cursor picture is compared in, whatever it came from: width, height,
// hot spot x and y, then every pixel, each as a little-endian 32-bit value.
std::vector<std::uint8_t> CursorImageBytes(const CursorImage& image);
// Md5HexString of that form.
std::string CursorImageDigest(const CursorImage& image);

}  // namespace ulmo
