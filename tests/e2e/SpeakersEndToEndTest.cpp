// The shipped program on the sound server a user already runs (the test environment's PulseAudio
// with its stock configuration, or its PipeWire): one "ULMO Hub Mic" however the start-up's loads
// meet, and the speakers' mute as the user had it once the headset has given the computer's sound
// back or gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/e2e/HeadsetSteps.h"
#include "tests/e2e/HubProgram.h"
#include "tests/e2e/PairingWindow.h"
#include "tests/e2e/XDesktop.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHeadset;

constexpr const char* kSerial = "SN-SPEAKERS";
constexpr const char* kSpeakers = "spk";  // the test environment's real output

bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The server this run is on: PipeWire's when the run names it, else the environment's PulseAudio.
std::string SoundServer() {
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') return server;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr ? std::string("unix:") + runtime + "/pulse/native" : "";
}

std::string Pactl(const std::string& arguments) {
  std::string text;
  if (FILE* pipe = ::popen(("PULSE_SERVER='" + SoundServer() + "' pactl " + arguments + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Devices of one kind described "ULMO Hub Mic", monitors aside, and the modules that made them.
struct Described {
  int count = 0;
  std::vector<std::string> modules;
};
Described UlmoHubMics(const char* kind) {
  Described found;
  // A device's lines run from its "Sink #n" / "Source #n" to the next; its owner comes after its
  // description.
  std::string name, description, module;
  auto done = [&] {
    if (description == "ULMO Hub Mic" && name.find(".monitor") == std::string::npos) {
      ++found.count;
      found.modules.push_back(module);
    }
    name.clear(), description.clear(), module.clear();
  };
  std::istringstream lines(Pactl(std::string("list ") + kind));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Sink #", 0) == 0 || line.rfind("Source #", 0) == 0) done();
    if (auto at = line.find("Name: "); at != std::string::npos && name.empty()) name = line.substr(at + 6);
    if (auto at = line.find("Description: "); at != std::string::npos) description = line.substr(at + 13);
    if (auto at = line.find("Owner Module: "); at != std::string::npos) module = line.substr(at + 14);
  }
  done();
  return found;
}

void UnloadUlmoHubMics() {
  for (const char* kind : {"sources", "sinks"}) {
    for (const auto& module : UlmoHubMics(kind).modules) {
      if (!module.empty() && module.find_first_not_of("0123456789") == std::string::npos) Pactl("unload-module " + module);
    }
  }
  WaitUntil([] { return UlmoHubMics("sinks").count == 0 && UlmoHubMics("sources").count == 0; }, 5s);
}

std::optional<bool> SpeakersMuted() {
  const std::string answer = Pactl(std::string("get-sink-mute ") + kSpeakers);
  if (answer.find("yes") != std::string::npos) return true;
  if (answer.find("no") != std::string::npos) return false;
  return std::nullopt;
}
bool SpeakersSettle(bool muted) {
  return WaitUntil([&] { return SpeakersMuted() == muted; }, 5s);
}
void MuteSpeakers(bool muted) {
  Pactl(std::string("set-sink-mute ") + kSpeakers + (muted ? " 1" : " 0"));
  SpeakersSettle(muted);
}

class SpeakersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private sound server (scripts/test-env.sh)";
    for (const char* program : {"Xvfb", "pactl", "zbarimg"}) {
      if (!Have(program)) GTEST_SKIP() << program << " is missing (scripts/install-deps.sh installs it)";
    }
    ASSERT_TRUE(SpeakersMuted().has_value()) << "the speakers \"" << kSpeakers << "\" are missing on " << SoundServer();
    // As on a machine where the program never ran: the device is made at its start.
    UnloadUlmoHubMics();
    MuteSpeakers(false);
  }
  void TearDown() override {
    if (hub && hub->Running()) hub->Stop();
    if (std::getenv("ULMO_TEST_PULSE") == nullptr) return;
    MuteSpeakers(false);
    UnloadUlmoHubMics();
  }

  // More variables ("NAME=value") for the program, beside the sound server.
  void StartHub(const std::vector<std::string>& environment = {}) {
    HubProgram::Options options;
    // A user's session has its sound server running: the program uses it as it is.
    options.extraEnvironment.push_back("PULSE_SERVER=" + SoundServer());
    for (const auto& variable : environment) options.extraEnvironment.push_back(variable);
    hub.emplace(options);
    ASSERT_TRUE(hub->Start()) << hub->Output();
    ASSERT_FALSE(hub->Display().empty()) << hub->Output();
  }

  // A paired headset's desk channel with a capture of the main display, which carries the sound.
  void ConnectHeadset() {
    desktop.emplace(hub->Display());
    ASSERT_TRUE(desktop->Connected());
    ASSERT_TRUE(DiscoverHub(hub->Ports().hubUdp, 60s)) << hub->Output();
    ScriptedHeadset pairing;
    ASSERT_TRUE(ConnectWhenListening(pairing, hub->Ports().hubTcp));
    auto paired = PairNewHeadset(*desktop, pairing, kSerial, folder.Path());
    ASSERT_TRUE(paired.key) << paired.problem;
    pairing.Close();
    ASSERT_TRUE(ConnectWhenListening(hubLink, hub->Ports().hubTcp));
    ASSERT_TRUE(LoginWithKey(hubLink, kSerial, *paired.key));
    auto deskPort = SelectStreaming(hubLink);
    ASSERT_TRUE(deskPort);
    ASSERT_TRUE(desk.Connect(*deskPort));
    ASSERT_TRUE(desk.ExchangeKeys());
    auto displays = desk.ListDisplays();
    ASSERT_FALSE(displays.empty());
    ASSERT_EQ(desk.CreateCapture(1, displays[0]), 300);
  }

  std::optional<HubProgram> hub;
  std::optional<XDesktop> desktop;
  TempFolder folder;
  ScriptedHeadset hubLink;
  DeskClient desk;
};

TEST_F(SpeakersEndToEnd, AfterStartThereIsExactlyOneUlmoHubMicSinkAndSource) {
  StartHub();
  ASSERT_TRUE(WaitUntil([] { return UlmoHubMics("sources").count > 0 && UlmoHubMics("sinks").count > 0; }, 20s))
      << hub->Logs();
  // The permission checker looks again a moment later, and a second device would show by then.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(UlmoHubMics("sinks").count, 1) << Pactl("list short sinks");
  EXPECT_EQ(UlmoHubMics("sources").count, 1) << Pactl("list short sources");
}

TEST_F(SpeakersEndToEnd, TheSpeakersGetTheirMuteBackAfterTheHeadsetGaveTheSoundBackOrWent) {
  StartHub();
  ConnectHeadset();
  if (HasFatalFailure()) return;
  struct Step {
    const char* what;
    bool mutedBefore;
    std::optional<bool> userSetsMeanwhile;
    bool mutedAfter;
  };
  for (const Step& step : {Step{"sounding before", false, std::nullopt, false},
                           Step{"muted before", true, std::nullopt, true},
                           Step{"muted before, the user unmuted meanwhile", true, false, false}}) {
    SCOPED_TRACE(step.what);
    MuteSpeakers(step.mutedBefore);
    ASSERT_TRUE(desk.TakeComputerSound(true));
    EXPECT_TRUE(SpeakersSettle(true)) << "the speakers sound while the headset has the computer's sound";
    if (step.userSetsMeanwhile) MuteSpeakers(*step.userSetsMeanwhile);
    ASSERT_TRUE(desk.TakeComputerSound(false));
    // Nothing changes a moment later either.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(SpeakersSettle(step.mutedAfter)) << "muted: " << SpeakersMuted().value_or(false);
  }
  EXPECT_NE(hub->Logs().find("was muted or unmuted by someone else meanwhile; left as it is"), std::string::npos);

  // The headset goes while it has the sound.
  MuteSpeakers(false);
  ASSERT_TRUE(desk.TakeComputerSound(true));
  EXPECT_TRUE(SpeakersSettle(true));
  desk.Close();
  hubLink.Close();
  EXPECT_TRUE(SpeakersSettle(false)) << "the speakers stayed muted after the headset went\n" << hub->Logs();
  EXPECT_EQ(hub->Stop(), 0) << hub->Output();
}

TEST_F(SpeakersEndToEnd, TheSpeakersGetTheirSoundBackWhenTheProgramQuitsWhileTheHeadsetHasIt) {
  StartHub();
  ConnectHeadset();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(desk.TakeComputerSound(true));
  ASSERT_TRUE(SpeakersSettle(true));
  EXPECT_EQ(hub->Stop(), 0) << hub->Output();
  EXPECT_TRUE(SpeakersSettle(false)) << "the speakers stayed muted after the program quit";
}

// Killed while the headset has the sound, the program can give nothing back: the next start in the
// same session (its runtime folder) gives the speakers their sound back before any headset comes.
TEST_F(SpeakersEndToEnd, TheNextStartAfterAKillGivesTheSpeakersTheirSoundBack) {
  TempFolder runtime;
  const std::vector<std::string> session{"XDG_RUNTIME_DIR=" + runtime.Path().string()};
  StartHub(session);
  ConnectHeadset();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(desk.TakeComputerSound(true));
  ASSERT_TRUE(SpeakersSettle(true));
  ASSERT_TRUE(WaitUntil([] { return Pactl("get-default-sink") == "ulmo_hub_headset"; }, 5s));
  const pid_t program = hub->ProgramPid();
  ASSERT_GT(program, 0);
  ::kill(program, SIGKILL);
  hub->Stop();
  desk.Close();
  hubLink.Close();
  // The killed run could give nothing back.
  ASSERT_EQ(SpeakersMuted(), true);
  ASSERT_EQ(Pactl("get-default-sink"), "ulmo_hub_headset");

  StartHub(session);
  EXPECT_TRUE(SpeakersSettle(false)) << "the speakers stayed muted after a start\n" << hub->Logs();
  EXPECT_TRUE(WaitUntil([] { return Pactl("get-default-sink") == kSpeakers; }, 10s)) << Pactl("get-default-sink");
  EXPECT_TRUE(WaitUntil([] { return Pactl("list short sinks").find("ulmo_hub_headset") == std::string::npos; }, 10s))
      << Pactl("list short sinks");
  EXPECT_TRUE(WaitUntil([&] { return hub->Logs().find("Took back what an earlier run left on the sound server") !=
                                     std::string::npos; }, 10s))
      << hub->Logs();
  EXPECT_EQ(hub->Stop(), 0) << hub->Output();
}

}  // namespace
}  // namespace ulmo::test
