#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ulmo {

// Appends 00 00 00 01 and the unit.
void AppendStartCoded(std::vector<std::uint8_t>& out, const std::uint8_t* unit, std::size_t size);

// Appends every NAL unit of a start-code stream (3- and 4-byte codes mixed) behind a 4-byte start
// code. With skipParameterSets the stream's own sequence and picture parameter sets are left out
// (they were put in front already).
void AppendNalUnits(std::vector<std::uint8_t>& out, const std::uint8_t* stream, std::size_t size,
                    bool skipParameterSets);

}  // namespace ulmo
