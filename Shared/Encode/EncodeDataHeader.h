#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace ulmo {

// The 96-byte header in front of every encoded video packet (data type 5), little-endian with
// no gaps, and the encoder's per-frame bookkeeping in memory. The four arrays are indexed by the
// frame's encode slot.
struct EncodeDataHeader {
  static constexpr std::size_t kSize = 96;
  static constexpr int kSlots = 4;
  static constexpr std::int32_t kFullBufferEncodeType = 2;

  std::uint64_t encodeHandle = 0;
  std::int32_t encodeType = 0;
  std::int32_t dataLength = 0;
  std::uint64_t frameIndex = 0;
  std::uint64_t ltrToken = 0;
  std::int32_t captureHandle[kSlots] = {};
  std::int32_t width[kSlots] = {};
  std::int32_t height[kSlots] = {};
  std::int32_t rotation[kSlots] = {};

  // The wire bytes; the struct's memory is already in wire order on this machine.
  void WriteTo(std::uint8_t* out) const;
  std::array<std::uint8_t, kSize> Bytes() const;
};

static_assert(std::endian::native == std::endian::little, "the header is written from memory as it stands");
static_assert(sizeof(EncodeDataHeader) == EncodeDataHeader::kSize);
static_assert(offsetof(EncodeDataHeader, encodeHandle) == 0);
static_assert(offsetof(EncodeDataHeader, encodeType) == 8);
static_assert(offsetof(EncodeDataHeader, dataLength) == 12);
static_assert(offsetof(EncodeDataHeader, frameIndex) == 16);
static_assert(offsetof(EncodeDataHeader, ltrToken) == 24);
static_assert(offsetof(EncodeDataHeader, captureHandle) == 32);
static_assert(offsetof(EncodeDataHeader, width) == 48);
static_assert(offsetof(EncodeDataHeader, height) == 64);
static_assert(offsetof(EncodeDataHeader, rotation) == 80);

}  // namespace ulmo
