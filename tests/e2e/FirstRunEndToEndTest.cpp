// A user's first run, end to end: the shipped program started as scripts/run.sh starts it on a
// machine without a screen, a new headset that finds it, pairs through the real pairing window,
// logs in with its key and streams the main display and a virtual display, and the program that
// then ends cleanly on SIGTERM, leaving nothing of what the script started behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "tests/e2e/HeadsetSteps.h"
#include "tests/e2e/HubProgram.h"
#include "tests/e2e/PairingWindow.h"
#include "tests/e2e/XDesktop.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHeadset;

constexpr const char* kSerial = "SN-FIRST-RUN";
constexpr const char* kPairRequired = R"({"LoginResult":1, "Message":"Pair required."})";

bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class FirstRunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "xrandr", "pulseaudio", "pactl", "zbarimg"}) {
      if (!Have(program)) GTEST_SKIP() << program << " is missing (scripts/install-deps.sh installs it)";
    }
  }

  // Nothing the script started or made is left: its runtime folder (and the sound server in it)
  // and its display.
  static void ExpectNothingLeft(const std::string& runtime, const std::string& display) {
    EXPECT_FALSE(runtime.empty() || std::filesystem::exists(runtime)) << "runtime folder \"" << runtime << "\"";
    ASSERT_FALSE(display.empty());
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(socket); }, 10s)) << "the private display still runs";
  }

  TempFolder folder;
};

TEST_F(FirstRunEndToEnd, ANewHeadsetPairsStreamsTheMainAndAVirtualDisplayAndTheProgramEndsCleanly) {
  HubProgram hub;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(hub.Start()) << hub.Output();
  const auto programStarted = std::chrono::steady_clock::now();
  ASSERT_FALSE(hub.Display().empty()) << "the script started no private display:\n" << hub.Output();
  // The environment run.sh gives the program on a machine without a screen.
  auto environment = hub.ProgramEnvironment();
  EXPECT_EQ(environment["DISPLAY"], hub.Display());
  EXPECT_EQ(environment["DBUS_SESSION_BUS_ADDRESS"], "disabled:");
  const std::string runtime = environment["XDG_RUNTIME_DIR"];
  EXPECT_EQ(runtime.rfind("/tmp/ulmo-run.", 0), 0u) << runtime;

  XDesktop desktop(hub.Display());
  ASSERT_TRUE(desktop.Connected());
  // A desktop's screen: exactly its one 1920x1080 monitor.
  EXPECT_EQ(desktop.ScreenSize(), (std::pair<int, int>(1920, 1080)));
  const std::vector<XMonitor> monitorsBefore = desktop.Monitors();
  ASSERT_EQ(monitorsBefore.size(), 1u);
  EXPECT_EQ(monitorsBefore[0].rect, (XRect{0, 0, 1920, 1080}));

  // A new headset finds the hub and is told to pair.
  auto found = DiscoverHub(hub.Ports().hubUdp, 60s);
  ASSERT_TRUE(found) << "the program never answered a discovery request\n" << hub.Output();
  // For the record (never asserted): how long a user waits for a headset to see the hub.
  auto sinceMs = [](auto from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
  };
  std::cout << "first discovery answer " << sinceMs(started) << " ms after the start of the script, "
            << sinceMs(programStarted) << " ms after it started the program\n";
  EXPECT_EQ(found->tcpPort, hub.Ports().hubTcp);
  ScriptedHeadset pairing;
  ASSERT_TRUE(ConnectWhenListening(pairing, found->tcpPort));
  EXPECT_EQ(LoginWithoutKey(pairing, kSerial), kPairRequired);
  ASSERT_TRUE(RequestPairing(pairing, kSerial, "1357"));

  // The user pairs on the window; the code it shows is the key the headset is given.
  const PairingOnTheWindow paired = PairOnTheWindow(desktop, folder.Path(), 20s);
  ASSERT_TRUE(paired.pressed) << paired.problem;
  auto answer = AwaitLoginAnswer(pairing, 15s);
  ASSERT_TRUE(answer) << "no login answer after Pair was pressed";
  EXPECT_EQ((*answer)["LoginResult"], 0);
  ASSERT_TRUE((*answer)["Key"].is_string()) << answer->dump();
  const std::string key = (*answer)["Key"].get<std::string>();
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(paired.shownKey, key);
  pairing.Close();

  // Later, with its key, it selects streaming and opens the desk channel.
  ScriptedHeadset hubLink;
  ASSERT_TRUE(ConnectWhenListening(hubLink, found->tcpPort));
  ASSERT_TRUE(LoginWithKey(hubLink, kSerial, key));
  auto deskPort = SelectStreaming(hubLink);
  ASSERT_TRUE(deskPort);
  EXPECT_EQ(*deskPort, hub.Ports().deskTcp);

  {
    // The main display: the only one on offer while there is no virtual display.
    DeskClient desk;
    ASSERT_TRUE(desk.Connect(*deskPort));
    auto encoder = desk.StreamTheMainDisplay();
    ASSERT_TRUE(encoder) << "no capture of the main display, the only one on offer";
    auto picture = desk.NextPicture(*encoder, 20s);
    ASSERT_TRUE(picture) << "no decodable frame of the main display";
    EXPECT_EQ(picture->width, 1920);
    EXPECT_EQ(picture->height, 1080);
  }
  // The hub notices the closed desk channel before the next one opens.
  ASSERT_TRUE(WaitUntil([&] { return Count(hub.Logs(), "Connection state change 0") >= 1; }, 15s));

  DeskClient desk;
  ASSERT_TRUE(desk.Connect(*deskPort));
  ASSERT_TRUE(desk.ExchangeKeys());
  auto virtualID = desk.CreateVirtualDisplay(0, 60);
  ASSERT_TRUE(virtualID) << "no answer to the virtual display request";
  ASSERT_NE(*virtualID, 0u) << "the hub made no virtual display\n" << hub.Logs();
  // The screen grew by the new display, which RandR lists to the right of the main monitor.
  EXPECT_EQ(desktop.ScreenSize(), (std::pair<int, int>(3840, 1080)));
  std::optional<XRect> region;
  for (const XMonitor& monitor : desktop.Monitors()) {
    if (monitor.rect.x >= 1920) region = monitor.rect;
  }
  ASSERT_TRUE(region) << "RandR shows no monitor for the virtual display";
  EXPECT_EQ(*region, (XRect{1920, 0, 1920, 1080}));
  // Only the virtual display is on offer now.
  EXPECT_EQ(desk.ListDisplays(), std::vector<std::uint64_t>{*virtualID});
  auto encoder = desk.CreateEncoder();
  ASSERT_TRUE(encoder);
  EXPECT_EQ(desk.CreateCapture(2, *virtualID), 300);
  ASSERT_TRUE(desk.SetEncodeInfo(2, *encoder));

  // What is drawn on the region reaches the headset: white, then black.
  auto pictureWhere = [&](const std::function<bool(double)>& luma) {
    std::optional<DecodedPicture> last;
    bool seen = WaitUntil(
        [&] {
          last = desk.NextPicture(*encoder, 1s);
          return last && luma(last->meanLuma);
        },
        20s);
    if (last) {
      EXPECT_EQ(last->width, 1920);
      EXPECT_EQ(last->height, 1080);
    }
    return seen;
  };
  desktop.Cover(*region, 0xFFFFFF);
  EXPECT_TRUE(pictureWhere([](double luma) { return luma > 200; })) << "the white region never reached the headset";
  desktop.Paint(0x000000);
  EXPECT_TRUE(pictureWhere([](double luma) { return luma < 40; })) << "the black region never reached the headset";
  desktop.Uncover();

  // The headset's pointer lands where it points on the virtual display.
  struct Move {
    float x, y;      // fractions of the display
    int atX, atY;    // where that is on the screen
  };
  for (const Move& move : {Move{0.25f, 0.5f, 1920 + 480, 540}, Move{0.75f, 0.125f, 1920 + 1440, 135}}) {
    SCOPED_TRACE(std::to_string(move.x) + ", " + std::to_string(move.y));
    ASSERT_TRUE(desk.SetCursor(2, move.x, move.y));
    std::optional<std::pair<int, int>> pointer;
    EXPECT_TRUE(WaitUntil(
        [&] {
          pointer = desktop.Pointer();
          return pointer && std::abs(pointer->first - move.atX) <= 1 && std::abs(pointer->second - move.atY) <= 1;
        },
        10s))
        << "pointer at " << (pointer ? pointer->first : -1) << "," << (pointer ? pointer->second : -1);
    EXPECT_TRUE(pointer && region->Contains(pointer->first, pointer->second));
  }

  // The headset goes: the virtual display goes with it and the screen is as it was.
  desk.Close();
  hubLink.Close();
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto monitors = desktop.Monitors();
        return desktop.ScreenSize() == std::pair<int, int>(1920, 1080) && monitors.size() == monitorsBefore.size() &&
               monitors[0].rect == monitorsBefore[0].rect;
      },
      15s))
      << "screen " << desktop.ScreenSize().first << "x" << desktop.ScreenSize().second << ", "
      << desktop.Monitors().size() << " monitors";

  const std::string display = hub.Display();
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();

  // The key was made at once and kept in memory (one line says so), never waited for; no request
  // left for an update service that is not configured.
  const std::string logs = hub.Logs();
  EXPECT_EQ(Count(logs, "No Secret Service reachable"), 1u);
  EXPECT_EQ(Count(logs, "Unable to read the pairing key"), 0u);
  EXPECT_EQ(Count(logs, "Update checks are off"), 1u);
  EXPECT_EQ(Count(logs, "Could not resolve host"), 0u);
  EXPECT_EQ(Count(logs, key), 0u) << "a log line carries the pairing key";
  ExpectNothingLeft(runtime, display);
}

// Ctrl-C in the terminal reaches the script's whole process group: the hub ends first and cleanly,
// and only then its display (an X server that heard it too would pull the display from under it).
TEST_F(FirstRunEndToEnd, CtrlCEndsTheHubCleanlyAndThenWhatTheScriptStarted) {
  HubProgram hub;
  ASSERT_TRUE(hub.Start()) << hub.Output();
  const std::string runtime = hub.ProgramEnvironment()["XDG_RUNTIME_DIR"];
  ASSERT_TRUE(DiscoverHub(hub.Ports().hubUdp, 60s)) << hub.Output();
  const std::string display = hub.Display();
  EXPECT_EQ(hub.Interrupt(), 0) << hub.Output();
  ExpectNothingLeft(runtime, display);
}

}  // namespace
}  // namespace ulmo::test
