#pragma once

// How often threads of this process went to sleep and woke again, read from /proc: for tests that
// an idle part of the program leaves its threads asleep.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ulmo::testing {

// The thread's voluntary and involuntary context switches so far.
inline long ContextSwitches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// The ids of this process's threads with this name.
inline std::vector<long> ThreadsNamed(const std::string& name) {
  std::vector<long> tids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) tids.push_back(std::stol(entry.path().filename().string()));
  }
  return tids;
}

// The switches of all these threads together.
inline long ContextSwitches(const std::vector<long>& tids) {
  long total = 0;
  for (long tid : tids) total += ContextSwitches(tid);
  return total;
}

}  // namespace ulmo::testing
