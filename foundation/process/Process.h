#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ulmo {

struct ProcessOptions {
  // Standard error into the same pipe as standard output (otherwise it stays the application's).
  bool captureStandardError = false;
  // Standard input from /dev/null (otherwise it stays the application's).
  bool nullStandardInput = false;
  // A process the command left behind may keep the output pipe open after the command ended; the
  // output is read this much longer, then the call returns with what it has.
  std::chrono::milliseconds drainAfterExit{2000};
};

struct ProcessResult {
  bool launched = false;
  int launchError = 0;        // errno of the failed start
  std::string output;         // the bytes read, as they came
  int exitStatus = -1;        // exit code, or 128 + signal number
  bool outputCutShort = false;  // the pipe was still open when the drain time ran out
  std::string LaunchErrorText() const;
};

// Starts argv[0] (looked up on PATH when it has no slash) with exactly these arguments, no shell in
// between, reads its output to the end, reaps it and returns what it printed and how it ended.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The text as one single-quoted shell word: for the few places that must build a shell text, each
// piece from outside goes through this.
std::string ShellQuote(std::string_view text);

}  // namespace ulmo
