// The shipped program killed while a headset has a virtual display: the next start on the same
// display takes back what the killed run left (the monitor and the grown screen) before any
// headset comes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/HeadsetSteps.h"
#include "tests/e2e/HubProgram.h"
#include "tests/e2e/PairingWindow.h"
#include "tests/e2e/XDesktop.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;

// True only when the shell finds the program on PATH, since `command -v` then exits 0 and
// std::system returns that status.
bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A desktop-shaped private display (one 1920x1080 monitor, room to grow) that outlives the programs
// started on it, as a user's session outlives a crashed program.
class LastingDisplay {
 public:
  // The bash started through popen makes the display named ulmo-main, prints "pid display" as its
  // first line and then waits; its TERM trap stops the display and exits 0. When the start fails
  // it exits 1 before printing, so Name() stays empty.
  LastingDisplay() {
    const std::string script = ". '" ULMO_SOURCE_DIR "/scripts/lib/private-display.sh'; "
                               "ulmo_private_display_start /dev/null ulmo-main || exit 1; "
                               "trap 'ulmo_private_display_stop; exit 0' TERM; echo \"$$ $DISPLAY\"; wait";
    // The script sits inside double quotes for popen's outer shell, so Escaped keeps `$$` and the
    // quotes from being expanded there. `$$` is then read by bash, and `exec` makes that the
    // process which receives SIGTERM.
    m_pipe = ::popen(("exec bash -c \"" + Escaped(script) + "\"").c_str(), "r");
    char line[128] = {};
    if (!m_pipe || !std::fgets(line, sizeof line, m_pipe)) return;
    char display[64] = {};
    // Both fields must parse; otherwise m_display stays empty, which the test takes as no display.
    // `%63s` keeps the name within the buffer.
    if (std::sscanf(line, "%d %63s", &m_shell, display) == 2) m_display = display;
  }
  // SIGTERM runs the script's trap, which stops the display; pclose then waits for that shell to
  // end.
  ~LastingDisplay() {
    if (m_shell > 0) ::kill(m_shell, SIGTERM);
    if (m_pipe) ::pclose(m_pipe);
  }
  const std::string& Name() const { return m_display; }

 private:
  // Puts a backslash before each `"`, `$` and `\`; for example, `echo "$$"` becomes `echo
  // \"\$\$\"`.
  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '"' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  }
  FILE* m_pipe = nullptr;
  int m_shell = -1;
  std::string m_display;
};

TEST(LeftoverDisplayEndToEnd, AStartAfterAKillGivesTheDesktopBackBeforeAnyHeadsetComes) {
  for (const char* program : {"Xvfb", "xrandr", "pulseaudio", "pactl", "zbarimg"}) {
    if (!Have(program)) GTEST_SKIP() << program << " is missing (scripts/install-deps.sh installs it)";
  }
  LastingDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "no private display";
  XDesktop desktop(display.Name());
  ASSERT_TRUE(desktop.Connected());
  ASSERT_EQ(desktop.ScreenSize(), (std::pair<int, int>(1920, 1080)));
  // Both runs get the same lasting display instead of a private one of their own, so whatever the
  // first run leaves stays visible to the second.
  const HubProgram::Options onThatDisplay{
      .extraEnvironment = {"DISPLAY=" + display.Name(), "DBUS_SESSION_BUS_ADDRESS=disabled:"}};

  {
    // The block ends this hub's life, and with it its script, before the second run starts.
    HubProgram hub(onThatDisplay);
    ASSERT_TRUE(hub.Start()) << hub.Output();
    ASSERT_TRUE(DiscoverHub(hub.Ports().hubUdp, 60s)) << hub.Output();
    testing::ScriptedHeadset pairing;
    ASSERT_TRUE(ConnectWhenListening(pairing, hub.Ports().hubTcp));
    TempFolder folder;
    auto paired = PairNewHeadset(desktop, pairing, "SN-KILLED", folder.Path());
    ASSERT_TRUE(paired.key) << paired.problem;
    pairing.Close();
    testing::ScriptedHeadset hubLink;
    ASSERT_TRUE(ConnectWhenListening(hubLink, hub.Ports().hubTcp));
    ASSERT_TRUE(LoginWithKey(hubLink, "SN-KILLED", *paired.key));
    auto deskPort = SelectStreaming(hubLink);
    ASSERT_TRUE(deskPort);
    DeskClient desk;
    ASSERT_TRUE(desk.Connect(*deskPort));
    ASSERT_TRUE(desk.ExchangeKeys());
    auto virtualID = desk.CreateVirtualDisplay(0, 60);
    ASSERT_TRUE(virtualID && *virtualID != 0) << hub.Logs();
    // A second monitor and a screen wider than 1920 show that the virtual display grew the
    // desktop.
    ASSERT_TRUE(WaitUntil([&] { return desktop.Monitors().size() == 2; }, 10s));
    ASSERT_GT(desktop.ScreenSize().first, 1920);

    // SIGKILL gives the program no chance to give anything back; Stop then ends the script around
    // it.
    const pid_t program = hub.ProgramPid();
    ASSERT_GT(program, 0);
    ::kill(program, SIGKILL);
    hub.Stop();
  }
  // The killed run could give nothing back.
  ASSERT_EQ(desktop.Monitors().size(), 2u);
  ASSERT_GT(desktop.ScreenSize().first, 1920);

  HubProgram again(onThatDisplay);
  ASSERT_TRUE(again.Start()) << again.Output();
  EXPECT_TRUE(WaitUntil(
      [&] { return desktop.ScreenSize() == std::pair<int, int>(1920, 1080) && desktop.Monitors().size() == 1; }, 20s))
      << "screen " << desktop.ScreenSize().first << "x" << desktop.ScreenSize().second << ", "
      << desktop.Monitors().size() << " monitors";
  const auto monitors = desktop.Monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].name, "ulmo-main");
  EXPECT_EQ(monitors[0].rect, (XRect{0, 0, 1920, 1080}));
  // The second run's log names the virtual display it found left behind.
  EXPECT_TRUE(WaitUntil([&] { return again.Logs().find("earlier run left behind: ZYL_Virtual_Display_") !=
                                     std::string::npos; }, 10s))
      << again.Logs();
  // Zero is the program's own status after the script passed SIGTERM on to it.
  EXPECT_EQ(again.Stop(), 0) << again.Output();
}

}  // namespace
}  // namespace ulmo::test
