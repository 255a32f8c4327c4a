#include "foundation/process/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ulmo {

namespace {

using SteadyClock = std::chrono::steady_clock;

int StatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// posix_spawn's attributes and file actions, released however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

std::string ProcessResult::LaunchErrorText() const { return launched ? std::string() : std::strerror(launchError); }

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.launchError = EINVAL;
    return result;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.launchError = errno;
    return result;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDOUT_FILENO);
  if (options.captureStandardError) posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDERR_FILENO);
  if (options.nullStandardInput) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The child starts with default signal handling and no blocked signals, whatever this process
  // (which ignores SIGPIPE for its sockets) has set.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int error = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  ::close(pipeFds[1]);
  if (error != 0) {
    ::close(pipeFds[0]);
    result.launchError = error;
    return result;
  }
  result.launched = true;

  bool exited = false;
  int waitStatus = 0;
  SteadyClock::time_point drainDeadline{};
  char buffer[4096];
  while (true) {
    // Checked on every pass, not only when the pipe is quiet: a process the command left behind
    // may keep writing, and its output must not hide that the command itself has ended.
    if (!exited && ::waitpid(pid, &waitStatus, WNOHANG) == pid) {
      exited = true;
      drainDeadline = SteadyClock::now() + options.drainAfterExit;
    }
    int timeoutMs = 100;  // how often a running child is checked on
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainDeadline - SteadyClock::now());
      if (left.count() <= 0) {
        result.outputCutShort = true;
        break;
      }
      timeoutMs = static_cast<int>(std::min<long long>(left.count(), 100));
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready > 0) {
      ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) break;  // end of file: every writer has closed the pipe
      if (errno != EINTR && errno != EAGAIN) break;
    } else if (ready < 0 && errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  if (!exited) {
    // The output ended; the command itself is waited for so it leaves no zombie behind.
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
  }
  result.exitStatus = StatusOf(waitStatus);
  return result;
}

std::string ShellQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";  // close the quote, an escaped quote, reopen
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace ulmo
