// A paired headset's session against the shipped program, as run.sh starts it with its private
// sound server: the headset's voice in "ULMO Hub Mic" while it takes the computer's sound and gives
// it back, strangers on the network who cannot keep the headset out, and a second headset whose
// pairing outlasts the connections that come and go meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/e2e/HeadsetSteps.h"
#include "tests/e2e/HubProgram.h"
#include "tests/e2e/PairingWindow.h"
#include "tests/e2e/XDesktop.h"
#include "tests/support/Squatters.h"
#include "tests/support/ToneAnalysis.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using testing::AnalyseTone;
using testing::ScriptedHeadset;
using testing::ToneFraction;

constexpr const char* kSerial = "SN-SESSION";
constexpr double kVoice = 1000;  // what the headset says
constexpr double kMusic = 440;   // what another program plays
constexpr std::int32_t kServiceStatusType = 9;

bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A program's output, run through the shell.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class HeadsetSessionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "pulseaudio", "pactl", "parec", "paplay", "zbarimg", "timeout"}) {
      if (!Have(program)) GTEST_SKIP() << program << " is missing (scripts/install-deps.sh installs it)";
    }
    ASSERT_TRUE(hub.Start()) << hub.Output();
    ASSERT_FALSE(hub.Display().empty()) << hub.Output();
    desktop.emplace(hub.Display());
    ASSERT_TRUE(desktop->Connected());
    ASSERT_TRUE(DiscoverHub(hub.Ports().hubUdp, 60s)) << hub.Output();
    ScriptedHeadset pairing;
    ASSERT_TRUE(ConnectWhenListening(pairing, hub.Ports().hubTcp));
    auto paired = PairNewHeadset(*desktop, pairing, kSerial, folder.Path());
    ASSERT_TRUE(paired.key) << paired.problem;
    key = *paired.key;
  }

  // The hub log's files, one text.
  std::string HubLog() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(hub.Home() / ".local" / "state", ec)) {
      if (entry.is_directory() && entry.path().filename() == "HubLog") return ReadAllBelow(entry.path());
    }
    return {};
  }

  // The variables that reach the program's own sound server.
  std::string SoundServer() {
    auto environment = hub.ProgramEnvironment();
    const std::string runtime = environment["XDG_RUNTIME_DIR"];
    return "env HOME='" + hub.Home().string() + "' XDG_RUNTIME_DIR='" + runtime + "' PULSE_SERVER='unix:" + runtime +
           "/pulse/native' ";
  }
  std::string Pactl(const std::string& arguments) { return Output(SoundServer() + "pactl " + arguments + " 2>/dev/null"); }
  // The name of the input programs list as "ULMO Hub Mic" (not a monitor).
  std::string MicSource() {
    std::string name, found;
    std::istringstream lines(Pactl("list sources"));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find("Name: ");
      if (at != std::string::npos) name = line.substr(at + 6);
      if (line.find("Description: ULMO Hub Mic") != std::string::npos && name.find(".monitor") == std::string::npos) {
        found = name;
      }
    }
    return found;
  }

  HubProgram hub;
  std::optional<XDesktop> desktop;
  TempFolder folder;
  std::string key;
};

// What one stretch of the session gave: "ULMO Hub Mic" recorded by another program, and the computer's
// sound that reached the headset.
struct Heard {
  std::vector<float> mic;
  std::vector<float> headset;  // left channel
};

TEST_F(HeadsetSessionEndToEnd, TheVoiceReachesUlmoHubMicWhileTheHeadsetTakesTheComputersSoundAndGivesItBack) {
  const std::string server = SoundServer();
  ASSERT_TRUE(WaitUntil([&] { return !MicSource().empty(); }, 15s)) << "no \"ULMO Hub Mic\"\n" << Pactl("list short sources");
  const std::string mic = MicSource();
  const std::string sourceBefore = Pactl("get-default-source");
  const std::string sinkBefore = Pactl("get-default-sink");

  ScriptedHeadset hubLink;
  ASSERT_TRUE(ConnectWhenListening(hubLink, hub.Ports().hubTcp));
  ASSERT_TRUE(LoginWithKey(hubLink, kSerial, key));
  auto deskPort = SelectStreaming(hubLink);
  ASSERT_TRUE(deskPort);
  DeskClient desk;
  ASSERT_TRUE(desk.Connect(*deskPort));
  ASSERT_TRUE(desk.ExchangeKeys());
  // The computer's sound travels with a capture of the display.
  auto displays = desk.ListDisplays();
  ASSERT_FALSE(displays.empty());
  auto encoder = desk.CreateEncoder();
  ASSERT_TRUE(encoder);
  EXPECT_EQ(desk.CreateCapture(1, displays[0]), 300);
  ASSERT_TRUE(desk.SetEncodeInfo(1, *encoder));
  ASSERT_TRUE(desk.SwitchMicrophone(true));

  // Another program plays a tone on the computer all along.
  const std::string musicFile = (folder.Path() / "music.raw").string();
  testing::WriteStereoTone(musicFile, kMusic, 40);
  testing::BackgroundProcess player({"sh", "-c",
                                     "exec " + server + "paplay --raw --format=float32le --rate=48000 --channels=2 "
                                     "--client-name=ulmo-e2e-music '" + musicFile + "' 2>/dev/null"});
  ASSERT_TRUE(player.Started());

  // The headset talks for the span while another program records "ULMO Hub Mic".
  int voiceIndex = 0;
  auto talk = [&](std::chrono::milliseconds span) {
    Heard heard;
    const std::string file = (folder.Path() / "mic.raw").string();
    std::remove(file.c_str());
    const double seconds = static_cast<double>(span.count()) / 1000.0;
    auto recording = std::async(std::launch::async, [&, file, seconds] {
      return std::system((server + "timeout -s INT " + std::to_string(seconds) + " parec -d '" + mic +
                          "' --raw --format=float32le --rate=48000 --channels=1 --latency-msec=20 > '" + file + "'")
                             .c_str());
    });
    desk.ComputerSound();  // what came before this stretch
    std::vector<std::int16_t> stereo;
    auto due = std::chrono::steady_clock::now();
    for (auto end = due + span; std::chrono::steady_clock::now() < end;) {
      std::vector<std::int16_t> voice;
      for (int i = 0; i < 480; ++i, ++voiceIndex) {
        voice.push_back(static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * M_PI * kVoice * voiceIndex / 48000.0))));
      }
      desk.SendVoice(voice);
      auto part = desk.ComputerSound();
      stereo.insert(stereo.end(), part.begin(), part.end());
      due += 10ms;
      std::this_thread::sleep_until(due);
    }
    recording.wait();
    std::ifstream in(file, std::ios::binary);
    for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) heard.mic.push_back(v);
    for (std::size_t i = 0; i < stereo.size(); i += 2) heard.headset.push_back(static_cast<float>(stereo[i]) / 32768.0f);
    return heard;
  };
  auto expectCleanVoice = [&](const Heard& heard) {
    auto voice = AnalyseTone(heard.mic, 48000, kVoice);
    const double music = heard.mic.size() > 4800 ? ToneFraction(heard.mic, 0, heard.mic.size(), 48000, kMusic) : 0;
    // For the record when a run on a busy machine fails.
    std::cout << "\"ULMO Hub Mic\": " << voice.soundSamples << " samples of voice at " << voice.frequency << " Hz, "
              << voice.cleanBlocks << " of its blocks clean, the other program's share " << music << "\n";
    EXPECT_GT(voice.soundSamples, 48000u * 8 / 10);
    EXPECT_NEAR(voice.frequency, kVoice, 10);
    EXPECT_GT(voice.cleanBlocks, 0.75);  // a busy machine may glitch a few blocks
    EXPECT_LT(music, 0.01) << "the other program's sound reached \"ULMO Hub Mic\"";
  };

  // A device nothing played into for a while may first lag: talk until the voice comes through.
  ASSERT_TRUE(WaitUntil([&] { return AnalyseTone(talk(1000ms).mic, 48000, kVoice).soundSamples > 24000; }, 10s))
      << "the headset's voice never reached \"ULMO Hub Mic\"\n" << hub.Logs();
  {
    SCOPED_TRACE("before the headset takes the computer's sound");
    expectCleanVoice(talk(1500ms));
  }
  ASSERT_TRUE(desk.TakeComputerSound(true));
  {
    SCOPED_TRACE("while the headset takes the computer's sound");
    // A freshly loaded sink may first deliver silence.
    Heard heard;
    WaitUntil([&] { return AnalyseTone((heard = talk(1500ms)).headset, 48000, kMusic).soundSamples > 48000u; }, 8s);
    auto played = AnalyseTone(heard.headset, 48000, kMusic);
    std::cout << "the headset: " << played.soundSamples << " samples of the other program's tone at " << played.frequency
              << " Hz, " << played.cleanBlocks << " of its blocks clean\n";
    EXPECT_GT(played.soundSamples, 48000u) << "the other program's sound never reached the headset";
    EXPECT_NEAR(played.frequency, kMusic, 10);
    EXPECT_GT(played.cleanBlocks, 0.75);
    const auto echo = testing::LoudBlocksAt(heard.headset, 48000, kVoice);
    EXPECT_EQ(echo.at, 0u) << "the headset hears its own voice in the computer's sound (" << echo.loud << " loud blocks)";
    expectCleanVoice(heard);
  }
  ASSERT_TRUE(desk.TakeComputerSound(false));
  {
    SCOPED_TRACE("after the headset gave the computer's sound back");
    std::this_thread::sleep_for(300ms);
    expectCleanVoice(talk(1500ms));
  }

  // The headset goes: the defaults are as they were before it came.
  desk.Close();
  hubLink.Close();
  EXPECT_TRUE(WaitUntil([&] { return Pactl("get-default-source") == sourceBefore; }, 10s))
      << Pactl("get-default-source") << " instead of " << sourceBefore;
  EXPECT_TRUE(WaitUntil([&] { return Pactl("get-default-sink") == sinkBefore; }, 10s))
      << Pactl("get-default-sink") << " instead of " << sinkBefore;
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();
}

// Strangers that connect and do not log in (silent, silent after a pairing request, six reconnecting
// in turn, one trickling a login) cannot keep the paired headset out: its keyed login takes the
// place of any of them that holds the hub channel. How long it took goes to the output.
TEST_F(HeadsetSessionEndToEnd, StrangersThatDoNotLogInKeepThePairedHeadsetOutOnlyBriefly) {
  for (const auto& row : testing::SquatterRows()) {
    SCOPED_TRACE(row.name);
    std::optional<testing::Squatters> strangers(std::in_place, hub.Ports().hubTcp, row.kind);
    std::this_thread::sleep_for(700ms);
    ScriptedHeadset headset;
    const double seconds = testing::SecondsUntilKeyedLoginIsIn(headset, hub.Ports().hubTcp, kSerial, key, 20s);
    std::cout << "[ squatter ] " << row.name << ": the paired headset is in after " << seconds << " s\n";
    EXPECT_GE(seconds, 0.0) << hub.Logs();
    EXPECT_LT(seconds, 8.0) << "the strangers kept the headset out";
    // Once in, the strangers that keep coming do not displace it.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(headset.IsConnected());
    strangers.reset();
    headset.Close();
    std::this_thread::sleep_for(300ms);
  }
}

// A second headset waits for the user to press Pair while a port probe connects and closes at once
// and a client connects and says nothing. Neither shows itself a headset, so the pairing stays:
// Pair on the window logs the waiting headset in, with the key its QR code shows, in one burst.
TEST_F(HeadsetSessionEndToEnd, APairingSurvivesAProbeAndASilentClientAndPairAnswersOnce) {
  const std::uint16_t port = hub.Ports().hubTcp;
  ScriptedHeadset pairing;
  ASSERT_TRUE(ConnectWhenListening(pairing, port));
  ASSERT_TRUE(LoginWithoutKey(pairing, "SN-SECOND"));
  ASSERT_TRUE(RequestPairing(pairing, "SN-SECOND", "3579"));
  std::this_thread::sleep_for(1500ms);

  const auto probed = std::chrono::steady_clock::now();
  {
    ScriptedHeadset probe;
    ASSERT_TRUE(probe.Connect(port));
  }
  ScriptedHeadset silent;
  ASSERT_TRUE(silent.Connect(port));
  EXPECT_TRUE(silent.WaitClosed(10s)) << "the silent client was kept open";
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(pairing.IsConnected()) << "the waiting headset was displaced\n" << hub.Logs();
  std::cout << "the pairing survived the probe and the silent client, still waiting "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - probed).count()
            << " s after the probe\n";

  const PairingOnTheWindow paired = PairOnTheWindow(*desktop, folder.Path(), 20s);
  ASSERT_TRUE(paired.pressed) << paired.problem;
  auto answer = AwaitLoginAnswer(pairing, 15s);
  ASSERT_TRUE(answer) << "no login answer after Pair was pressed\n" << hub.Logs();
  EXPECT_EQ((*answer)["LoginResult"], 0);
  ASSERT_TRUE((*answer)["Key"].is_string()) << answer->dump();
  EXPECT_EQ(paired.shownKey, (*answer)["Key"].get<std::string>());
  EXPECT_EQ(paired.shownKey, key) << "one hub, one pairing key";
  // One press, one login burst: its service status once, and no second login answer.
  EXPECT_TRUE(pairing.Expect(kServiceStatusType, 5s));
  EXPECT_FALSE(AwaitLoginAnswer(pairing, 3s)) << "a second login answer";
  EXPECT_FALSE(pairing.Expect(kServiceStatusType, 10ms)) << "a second login burst";
  EXPECT_TRUE(pairing.IsConnected());
}

TEST_F(HeadsetSessionEndToEnd, AStrangerReconnectingInALoopNeitherRollsTheHubLogAwayNorKeepsTheHeadsetOut) {
  const std::string banner = "================== Hub Start running ==================";
  const std::string loggedIn = R"(login response message {"LoginResult":0)";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string before = HubLog();
  ASSERT_NE(before.find(banner), std::string::npos) << hub.Output();

  const auto start = std::chrono::steady_clock::now();
  const int reconnects = ReconnectWithoutLogin(hub.Ports().hubTcp, 5s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GT(reconnects, 100) << hub.Output();

  ScriptedHeadset headset;
  ASSERT_TRUE(ConnectWhenListening(headset, hub.Ports().hubTcp));
  ASSERT_TRUE(LoginWithKey(headset, kSerial, key)) << hub.Logs();
  // Its login line shows the log has caught up with everything before it.
  std::string after;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    after = HubLog();
    if (count(after, loggedIn) > count(before, loggedIn)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(count(after, loggedIn), count(before, loggedIn)) << "the logged-in headset's lines are written";
  const auto grown = static_cast<long>(count(after, "\n")) - static_cast<long>(count(before, "\n"));
  std::cout << reconnects << " reconnects in " << seconds << " s grew the hub log by " << grown << " lines\n";
  EXPECT_NE(after.find(banner), std::string::npos) << "the first lines of the hub log are kept";
  // Unlimited, each connection writes eight lines or more; limited, the first few connections and the
  // headset's own lines are all there is, however many reconnects a busy machine manages.
  EXPECT_LT(grown, 400) << "far fewer lines than reconnects";
}

}  // namespace
}  // namespace ulmo::test
