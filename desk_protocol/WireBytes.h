/*
 * Reads and writes 32- and 64-bit integers in little-endian byte order at a raw pointer, without
 * bounds checks.
 */
#pragma once

#include <cstdint>
#include <cstring>

namespace ulmo::wire {

// Little-endian fields at byte offsets; callers check the length first.
inline std::int32_t ReadInt32(const std::uint8_t* p) {
  // The low byte comes first: bytes 01 00 00 80 give 0x80000001, which as a signed value is
  // -2147483647.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}
inline std::uint64_t ReadUInt64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Walks from the highest byte down, shifting each earlier one up by eight bits.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void WriteInt32(std::uint8_t* p, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void WriteUInt64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace ulmo::wire
