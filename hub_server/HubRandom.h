#pragma once

#include <cstdint>
#include <string>

namespace ulmo {

// Uniform draws from the kernel's cryptographically secure random source.

// A number from 0 to n - 1 (0 when n is not positive).
std::int64_t RandomNumber(std::int64_t below);
// A text of the digits and the upper-case letters A to Z.
std::string RandomCmdKey(int length);
// A new pairing key: 16 digits, upper-case and lower-case letters.
std::string GenerateSystemKey();

}  // namespace ulmo
