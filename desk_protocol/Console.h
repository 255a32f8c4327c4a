#pragma once

#include <string_view>

namespace ulmo {

// One diagnostic line on standard output (never a log line). Safe from any thread.
void PrintLine(std::string_view text);

}  // namespace ulmo
