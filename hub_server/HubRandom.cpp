#include "hub_server/HubRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace ulmo {

namespace {

__extension__ using Wide = unsigned __int128;

std::uint64_t Random64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom(out + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Keys drawn from a weaker source would be guessable; a kernel without getrandom cannot
      // run this program anyway.
      std::abort();
    }
  }
  return value;
}

// Scales a 64-bit draw to [0, n) by multiplication and redraws the values that would make some
// results more likely than others.
std::uint64_t UniformBelow(std::uint64_t n) {
  Wide m = static_cast<Wide>(Random64()) * n;
  auto low = static_cast<std::uint64_t>(m);
  if (low < n) {
    std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<Wide>(Random64()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::string RandomText(std::string_view symbols, int length) {
  std::string out;
  if (length <= 0) return out;
  out.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) out += symbols[UniformBelow(symbols.size())];
  return out;
}

constexpr std::string_view kDigitsUpper = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigitsUpperLower = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

std::int64_t RandomNumber(std::int64_t below) {
  if (below <= 0) return 0;
  return static_cast<std::int64_t>(UniformBelow(static_cast<std::uint64_t>(below)));
}

std::string RandomCmdKey(int length) { return RandomText(kDigitsUpper, length); }

std::string GenerateSystemKey() { return RandomText(kDigitsUpperLower, 16); }

}  // namespace ulmo
