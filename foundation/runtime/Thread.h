#pragma once

#include <string_view>

namespace ulmo {

// Names the calling thread; Linux keeps at most 15 characters, so longer names are cut.
void SetCurrentThreadName(std::string_view name);
// The calling thread's kernel thread id (what the log lines print as the thread number).
long CurrentThreadId();

}  // namespace ulmo
