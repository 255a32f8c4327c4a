/*
 * Writes the header by copying its 96 bytes straight from memory; the layout checks in the header
 * keep that in wire order.
 */
#include "Shared/Encode/EncodeDataHeader.h"

#include <cstring>

namespace ulmo {

void EncodeDataHeader::WriteTo(std::uint8_t* out) const { std::memcpy(out, this, kSize); }

std::array<std::uint8_t, EncodeDataHeader::kSize> EncodeDataHeader::Bytes() const {
  std::array<std::uint8_t, kSize> out{};
  WriteTo(out.data());
  return out;
}

}  // namespace ulmo
