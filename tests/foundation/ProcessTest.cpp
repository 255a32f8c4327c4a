/*
 * Tests RunProcess, which collects output and exit status, reaps its child, and stops waiting on a
 * pipe that background grandchildren keep open. Also tests the ShellQuote and RunShellCommand
 * round trip, the audio-server restart command read from settings with its fallback to defaults,
 * and Md5HexString against fixed digests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "foundation/process/Process.h"
#include "foundation/process/ProcessUtils.h"
#include "foundation/settings/SettingsStore.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo {
namespace {

using namespace std::chrono_literals;

// waitpid fails with ECHILD only when the process has no children at all. Any other result counts
// as a child, and a finished child found here is reaped by this call.
bool HasChildren() {
  int status = 0;
  return !(::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
}

TEST(ProcessTest, ReturnsOutputAndExitStatusAndReapsTheChild) {
  struct Case {
    const char* command;
    std::string output;
    int status;
  };
  // kill -TERM $$ ends the shell by signal, which shows up as 128 + SIGTERM. The /dev/zero case
  // checks that NUL bytes survive and that a large output arrives in full.
  for (const auto& c : std::vector<Case>{
           {"printf 'a\\nb\\n'", "a\nb\n", 0},
           {"true", "", 0},
           {"echo out; echo err >&2; exit 3", "out\n", 3},
           {"kill -TERM $$", "", 128 + SIGTERM},
           {"head -c 100000 /dev/zero", std::string(100000, '\0'), 0},
       }) {
    auto result = RunProcess({"/bin/sh", "-c", c.command});
    EXPECT_TRUE(result.launched) << c.command;
    EXPECT_EQ(result.output, c.output) << c.command;
    EXPECT_EQ(result.exitStatus, c.status) << c.command;
    EXPECT_FALSE(result.outputCutShort) << c.command;
    // Each run must have reaped its own child before it returns.
    EXPECT_FALSE(HasChildren()) << c.command << " left a child behind";
  }
}

TEST(ProcessTest, AGrandchildHoldingThePipeDoesNotHoldTheCaller) {
  ProcessOptions options;
  options.drainAfterExit = 200ms;
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open after the shell exits. drainAfterExit limits
  // reading after the exit to 200 ms, and outputCutShort records that reading was cut off.
  auto result = RunProcess({"/bin/sh", "-c", "sleep 60 & echo $!"}, options);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.launched);
  EXPECT_TRUE(result.outputCutShort);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_LT(waited, 30s);  // a guard against hanging, not a speed figure
  EXPECT_FALSE(HasChildren());
  // echo $! printed the grandchild's pid; the grandchild is killed so it does not live on for 60
  // s.
  int grandchild = std::atoi(result.output.c_str());
  ASSERT_GT(grandchild, 0) << result.output;
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessTest, AGrandchildThatKeepsWritingDoesNotHoldTheCallerEither) {
  // Output arriving more often than the idle check must not hide that the command has ended.
  test::TempFolder dir;
  const std::string pidFile = (dir.Path() / "writer.pid").string();
  ProcessOptions options;
  options.drainAfterExit = 200ms;
  std::promise<ProcessResult> done;
  auto future = done.get_future();
  // Running the call on another thread lets this thread wait with a timeout and stop the writer
  // even if the call hangs.
  std::thread runner([&] {
    // The inner shell writes its own pid to the file passed as $0, then writes x every 10 ms. The
    // outer shell starts it in the background and exits at once.
    done.set_value(RunProcess({"/bin/sh", "-c",
                               "sh -c 'echo $$ > \"$0\"; while :; do echo x; sleep 0.01; done' " +
                                   ShellQuote(pidFile) + " &"},
                              options));
  });
  bool returned = future.wait_for(30s) == std::future_status::ready;  // a guard against hanging
  // The writer is stopped however the call went, so the runner can end.
  int writer = 0;
  // The pid file may be missing or empty; writer then stays 0 and nothing is killed.
  if (FILE* f = std::fopen(pidFile.c_str(), "r")) {
    if (std::fscanf(f, "%d", &writer) != 1) writer = 0;
    std::fclose(f);
  }
  if (writer > 0) ::kill(writer, SIGKILL);
  runner.join();
  // The assertion comes after join so the thread is always joined before the test can return.
  ASSERT_TRUE(returned) << "the caller was held by the grandchild's output";
  auto result = future.get();
  EXPECT_TRUE(result.outputCutShort);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.output.find("x\n"), std::string::npos);
  EXPECT_FALSE(HasChildren());
}

TEST(ProcessTest, ArgumentsReachTheProgramUntouched) {
  // No shell is involved: printf repeats its format once for each argument, so every argument
  // comes back exactly and followed by "|".
  auto result = RunProcess({"printf", "%s|", "a b", "$(id)", "'q'", "", "*", "x\ny"});
  EXPECT_EQ(result.output, "a b|$(id)|'q'||*|x\ny|");
}

TEST(ProcessTest, AProgramThatCannotStartIsReportedNotRun) {
  auto result = RunProcess({"/nonexistent/program", "x"});
  EXPECT_FALSE(result.launched);
  // launchError carries the errno from the failed start, here ENOENT.
  EXPECT_EQ(result.launchError, ENOENT);
  EXPECT_FALSE(result.LaunchErrorText().empty());
  // An empty argument list is not launched at all.
  EXPECT_FALSE(RunProcess({}).launched);
}

TEST(ProcessTest, ShellQuotedTextComesBackThroughTheShellAsItWas) {
  for (std::string text : {"", "plain", "with space", "it's", "'", "''", "$(touch /tmp/ulmo-quote-test)", "`id`",
                           "a\nb", "*", "\\", "-n", "\xc3\xbc" "n\xc3\xaf" "code", "\"dq\"", "$HOME", "a;b|c&d>e",
                           "'$(x)'\\'"}) {
    EXPECT_EQ(RunShellCommand("printf %s " + ShellQuote(text)), text);
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/ulmo-quote-test"));
}

TEST(ProcessTest, RunShellCommandKeepsTheOutputAsItIs) {
  EXPECT_EQ(RunShellCommand("true"), "");
  EXPECT_EQ(RunShellCommand("echo line"), "line\n");
  // Only standard output is returned; what goes to standard error is not part of the result.
  EXPECT_EQ(RunShellCommand("echo hidden >&2"), "");
}

TEST(ProcessTest, AudioServerRestartRunsTheConfiguredArgumentList) {
  test::TempFolder dir;
  auto settings = SettingsStore::OpenAt(dir.Path(), "suite");
  ASSERT_TRUE(settings);
  // With no settings store, the default argument list is used, and it starts with systemctl.
  auto defaults = AudioServerRestartCommand(nullptr);
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(defaults[0], "systemctl");
  // A plain string, an empty array, an array with an empty first element, and an array with a
  // non-string element all fall back to the defaults.
  for (SettingValue unusable : {SettingValue("systemctl restart"), SettingValue::array(),
                                SettingValue::array({"", "x"}), SettingValue::array({"sh", 1})}) {
    settings->Set(kAudioServerRestartCommandKey, unusable);
    EXPECT_EQ(AudioServerRestartCommand(settings.get()), defaults) << unusable.dump();
  }

  // Standard output and error come back together; there is no input to read.
  settings->Set(kAudioServerRestartCommandKey,
                SettingValue::array({"sh", "-c", "echo out; echo err >&2; read line || echo no-input"}));
  // Standard output and error come back merged, and standard input is at end of file, so read
  // fails and prints no-input.
  auto result = RunZshCommand(settings.get());
  EXPECT_TRUE(result.launched);
  EXPECT_EQ(result.output, "out\nerr\nno-input\n");

  settings->Set(kAudioServerRestartCommandKey, SettingValue::array({"/nonexistent/restart"}));
  // A configured program that cannot start is reported through launched and launchError, not
  // replaced by the defaults.
  result = RunZshCommand(settings.get());
  EXPECT_FALSE(result.launched);
  EXPECT_EQ(result.launchError, ENOENT);
  SettingsStore::ForgetAllForTests();
}

TEST(Md5Test, MatchesTheReferenceVectors) {
  struct Case {
    std::string input, digest;
  };
  for (const auto& c : std::vector<Case>{
           {"", "d41d8cd98f00b204e9800998ecf8427e"},
           {"a", "0cc175b9c0f1b6a831c399e269772661"},
           {"abc", "900150983cd24fb0d6963f7d28e17f72"},
           {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
           {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
           {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
           {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a"},
           {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
       }) {
    EXPECT_EQ(Md5HexString(c.input), c.digest) << c.input;
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Every byte value from 0 to 255 goes through the span overload.
  EXPECT_EQ(Md5HexString(std::span<const std::uint8_t>(all)), "e2c865db4162bed963bfaa9ef6ac18f0");
}

}  // namespace
}  // namespace ulmo
