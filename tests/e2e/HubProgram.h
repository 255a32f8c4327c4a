#pragma once

// The shipped ULMO_Hub, started as a separate process the way scripts/run.sh starts it: through
// scripts/lib/start-hub.sh, with a fresh home and none of the test environment's display, session
// bus or sound server, so the script makes its private display and sound server as it does for a
// user on a machine without a screen. Only the ports differ: loopback, free ones.
//
//   HubProgram hub;
//   ASSERT_TRUE(hub.Start());                 // waits until the script has started the program
//   XDesktop desk(hub.Display());              // the private display the script made
//   ...
//   EXPECT_EQ(hub.Stop(), 0);                  // SIGTERM, as a service manager or Ctrl-C would
//
// Whatever fails, the destructor stops the script and with it everything it started.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/E2ESupport.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo::test {

class HubProgram {
 public:
  struct Options {
    // Agree to the user agreement on the command line first (run.sh --agree).
    bool agree = true;
    // More variables for the script and the program, "NAME=value".
    std::vector<std::string> extraEnvironment;
    // Start scripts/run.sh itself, which first installs and builds (to measure what a user waits
    // for); the default starts the built program as run.sh does once it has built it. The variable
    // ULMO_E2E_THROUGH_RUN_SH=1 turns it on for a whole run.
    bool throughRunSh = std::getenv("ULMO_E2E_THROUGH_RUN_SH") != nullptr;
    // The program to start; empty: the one this build made (BuiltProgram()). A copy elsewhere
    // finds its resources beside itself, as an unpacked program does; it is always started the way
    // run.sh starts a program, never through run.sh (which starts the one it builds).
    std::filesystem::path program;
  };

  static std::filesystem::path BuiltProgram();

  HubProgram() : HubProgram(Options{}) {}
  explicit HubProgram(Options options);
  ~HubProgram();
  HubProgram(const HubProgram&) = delete;
  HubProgram& operator=(const HubProgram&) = delete;

  // Starts the script and waits until it has started the program; false (with the script's output
  // in Output()) when it did not get that far within the limit.
  bool Start(std::chrono::seconds limit = std::chrono::seconds(60));
  // SIGTERM to the script, which hands it on to the program; the script's exit status, which is the
  // program's, or -1 when it did not end within the limit (it is killed then).
  int Stop(std::chrono::seconds limit = std::chrono::seconds(30));
  // SIGINT to the script's whole process group, as Ctrl-C in its terminal; the status as above.
  int Interrupt(std::chrono::seconds limit = std::chrono::seconds(30));
  bool Running() const { return m_script > 0; }

  // The private display the script started (":N"); empty when it started none.
  const std::string& Display() const { return m_display; }
  // The program's own process id and environment, read from /proc while it runs.
  pid_t ProgramPid() const;
  std::map<std::string, std::string> ProgramEnvironment() const;

  // What the script printed so far (stdout and stderr).
  std::string Output() const;
  // The program's log files, one text.
  std::string Logs() const { return ReadAllBelow(Home() / ".local" / "state"); }
  const std::filesystem::path& Home() const { return m_home; }
  const HubPorts& Ports() const { return m_ports; }

 private:
  Options m_options;
  TempFolder m_folder;
  std::filesystem::path m_home;
  std::filesystem::path m_output;
  int AwaitEnd(std::chrono::seconds limit);

  HubPorts m_ports;
  pid_t m_script = -1;
  std::string m_display;
};

}  // namespace ulmo::test
