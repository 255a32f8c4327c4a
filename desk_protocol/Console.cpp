#include "desk_protocol/Console.h"

#include <cstdio>

namespace ulmo {

void PrintLine(std::string_view text) {
  // One locked write per line, so lines of concurrent threads never interleave.
  flockfile(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  funlockfile(stdout);
}

}  // namespace ulmo
