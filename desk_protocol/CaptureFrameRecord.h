#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "desk_protocol/Surface.h"

namespace ulmo {

// The in-process record of data type 201: one captured frame on its way from the capture module
// to the encoder that takes it. It carries one reference to the frame's surface; whoever ends up
// with the record releases that reference exactly once.
struct CaptureFrameRecord {
  static constexpr std::size_t kSize = 96;
  static constexpr std::int32_t kEncodeFrameCommand = 1001;

  std::int32_t command = kEncodeFrameCommand;
  std::int32_t captureHandle = 0;
  std::uint64_t encodeHandle = 0;
  std::int32_t encodeSlot = 0;
  Surface* surface = nullptr;  // one reference, owned by whoever holds the record
  std::uint64_t frameIndex = 0;
  std::uint64_t captureFrameCount = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  // The 96 bytes, field by field at their offsets; the constants at 24 (0), 32 (30), 80 and 88
  // (0) and the padding are written as they are.
  std::array<std::uint8_t, kSize> Encode() const;
  // Nothing for fewer than 96 bytes. The surface pointer is taken as it stands: only records
  // made in this process are ever decoded.
  static std::optional<CaptureFrameRecord> Decode(const std::uint8_t* bytes, std::size_t length);
  // Takes the surface reference out of the record, leaving it empty.
  SurfaceRef TakeSurface() {
    Surface* s = surface;
    surface = nullptr;
    return SurfaceRef::Adopt(s);
  }
};

}  // namespace ulmo
