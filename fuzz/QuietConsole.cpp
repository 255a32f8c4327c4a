// Linked into every fuzzer: the program's console lines (one or more per handled input) would
// bury the fuzzer's own report under hundreds of thousands of lines. libFuzzer reports on
// standard error, which stays.
#include <cstdio>

namespace {

const bool g_consoleSilenced = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();

}  // namespace
