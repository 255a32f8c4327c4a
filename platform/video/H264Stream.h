#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ulmo {

inline constexpr int kNalIdr = 5;
inline constexpr int kNalSps = 7;
inline constexpr int kNalPps = 8;

struct NalSpan {
  const std::uint8_t* data;
  std::size_t size;
};

// The NAL units of an H.264 byte stream in start-code form, 3- and 4-byte start codes mixed.
// Bytes before the first start code are skipped, and each unit ends before the next start code
// without the zero bytes that may trail it; empty units are left out.
std::vector<NalSpan> SplitAnnexB(const std::uint8_t* data, std::size_t size);

}  // namespace ulmo
