/*
 * Builds a packet's body: each NAL unit that SplitAnnexB finds is written again behind a 4-byte
 * start code, with sequence and picture parameter sets left out on request.
 */
#include "Shared/Encode/NalPacking.h"

#include "platform/video/H264Stream.h"

namespace ulmo {

void AppendStartCoded(std::vector<std::uint8_t>& out, const std::uint8_t* unit, std::size_t size) {
  static constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), unit, unit + size);
}

void AppendNalUnits(std::vector<std::uint8_t>& out, const std::uint8_t* stream, std::size_t size,
                    bool skipParameterSets) {
  for (const NalSpan& nal : SplitAnnexB(stream, size)) {
    // The low five bits of a unit's first byte give its NAL type.
    const int type = nal.data[0] & 0x1f;
    if (skipParameterSets && (type == kNalSps || type == kNalPps)) continue;
    AppendStartCoded(out, nal.data, nal.size);
  }
}

}  // namespace ulmo
