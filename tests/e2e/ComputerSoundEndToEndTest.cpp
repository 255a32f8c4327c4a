// The computer's sound at the headset against the shipped program, on each sound server as users
// run it (a stock PulseAudio started by the program's script, or the private PipeWire): a player
// already playing when the headset takes the sound, and one that starts right after, are heard in
// step with the picture, and the headset never hears its own voice in it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "tests/e2e/HeadsetSteps.h"
#include "tests/e2e/HubProgram.h"
#include "tests/e2e/PairingWindow.h"
#include "tests/e2e/XDesktop.h"
#include "tests/support/ToneAnalysis.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScriptedHeadset;
using testing::ToneFraction;

constexpr const char* kSerial = "SN-SOUND";
constexpr double kMusic = 440;
constexpr double kVoice = 1000;

// The hub reaches the test's PipeWire in the PipeWire run; otherwise its script starts a PulseAudio.
HubProgram::Options SoundServerOptions() {
  HubProgram::Options options;
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server)
    options.extraEnvironment.push_back(std::string("PULSE_SERVER=") + server);
  return options;
}

class ComputerSoundEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ULMO_TEST_SOUND_SERVER") != nullptr && std::getenv("ULMO_TEST_PULSE") == nullptr)
      GTEST_SKIP() << "no private PipeWire";
    for (const char* program : {"Xvfb", "pulseaudio", "pactl", "pacat", "zbarimg"}) {
      if (std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << program << " is missing (scripts/install-deps.sh installs it)";
    }
    ASSERT_TRUE(hub.Start()) << hub.Output();
    desktop.emplace(hub.Display());
    ASSERT_TRUE(desktop->Connected());
    ASSERT_TRUE(DiscoverHub(hub.Ports().hubUdp, 60s)) << hub.Output();
    std::string key;
    {
      // The pairing connection goes before the paired headset logs in, as a headset's does.
      ScriptedHeadset pairing;
      ASSERT_TRUE(ConnectWhenListening(pairing, hub.Ports().hubTcp));
      auto paired = PairNewHeadset(*desktop, pairing, kSerial, folder.Path());
      ASSERT_TRUE(paired.key) << paired.problem;
      key = *paired.key;
    }
    ASSERT_TRUE(ConnectWhenListening(hubLink, hub.Ports().hubTcp));
    ASSERT_TRUE(LoginWithKey(hubLink, kSerial, key));
    auto deskPort = SelectStreaming(hubLink);
    ASSERT_TRUE(deskPort);
    ASSERT_TRUE(desk.Connect(*deskPort));
    const auto environment = hub.ProgramEnvironment();
    const auto pulse = environment.find("PULSE_SERVER");
    server = "env HOME='" + hub.Home().string() + "' PULSE_SERVER='" +
             (pulse != environment.end() ? pulse->second : "unix:" + environment.at("XDG_RUNTIME_DIR") + "/pulse/native") +
             "' ";
    toneFile = (folder.Path() / "tone.raw").string();
    testing::WriteStereoTone(toneFile, kMusic, 30);
    if (!streamAtStart) return;
    // The computer's sound travels with a capture of the display.
    ASSERT_TRUE(desk.StreamTheMainDisplay());
    ASSERT_TRUE(desk.SwitchMicrophone(true));
  }

  void TearDown() override {
    if (std::getenv("PULSE_SERVER") == nullptr || server.empty()) return;
    if (hub.Running()) hub.Stop();
    // The test's PipeWire serves the other suites after this one: it gets back what the hub keeps
    // there for its next start ("ULMO Hub Mic") and what the headset's sound changed.
    std::system((server + R"(sh -c 'for m in $(pactl list short modules | grep ulmo_hub_ | cut -f1); do )"
                          R"(pactl unload-module $m; done; pactl set-sink-mute spk 0; pactl set-default-sink spk; )"
                          R"(pactl set-default-source spk.monitor' >/dev/null 2>&1)")
                    .c_str());
  }

  // A player of the tone with the buffer given to pacat ("" for its default).
  std::unique_ptr<testing::BackgroundProcess> Player(const std::string& latency) {
    return std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{
        "sh", "-c",
        "exec " + server + "pacat --raw --format=float32le --rate=48000 --channels=2 --client-name=ulmo-e2e-player " +
            latency + " '" + toneFile + "' 2>/dev/null"});
  }

  // The headset's left channel from now on, 10 ms at a time while it talks (its voice, a 1 kHz tone,
  // goes into "ULMO Hub Mic" meanwhile), each piece noted with when it came.
  struct Piece {
    Clock::time_point at;
    float peak;
  };
  std::vector<float> Listen(std::chrono::milliseconds span, std::vector<Piece>* pieces = nullptr) {
    std::vector<float> left;
    auto due = Clock::now();
    for (const auto end = due + span; Clock::now() < end;) {
      std::vector<std::int16_t> voice;
      for (int i = 0; i < 480; ++i, ++voiceIndex)
        voice.push_back(static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * M_PI * kVoice * voiceIndex / 48000.0))));
      desk.SendVoice(voice);
      const auto part = desk.ComputerSound();
      float peak = 0;
      for (std::size_t i = 0; i < part.size(); i += 2) {
        left.push_back(static_cast<float>(part[i]) / 32768.0f);
        peak = std::max(peak, std::fabs(left.back()));
      }
      if (pieces && !part.empty()) pieces->push_back({Clock::now(), peak});
      due += 10ms;
      std::this_thread::sleep_until(due);
    }
    return left;
  }

  // Cleared by a case that streams and switches on its own.
  bool streamAtStart = true;
  HubProgram hub{SoundServerOptions()};
  std::optional<XDesktop> desktop;
  TempFolder folder;
  ScriptedHeadset hubLink;
  DeskClient desk;
  std::string server;
  std::string toneFile;
  int voiceIndex = 0;
};

// The player stops (ended by a signal, so nothing of its buffer plays on) and the headset must stop
// hearing it soon after: how long after is how late the sound is. The bound is the target of 100 ms
// behind a 10 ms recorder of the sink plus what that recorder itself lags on these servers (up to
// 150 ms measured on a busy machine).
TEST_F(ComputerSoundEndToEnd, PlayersAlreadyPlayingOrStartingRightAfterAreHeardAtTheHeadsetInStep) {
  struct Case {
    const char* name;
    std::string latency;
    bool before;
  };
  const Case cases[] = {{"20 ms buffer, playing before", "--latency-msec=20", true},
                        {"50 ms buffer, playing before", "--latency-msec=50", true},
                        {"default buffer, playing before", "", true},
                        {"50 ms buffer, started after", "--latency-msec=50", false},
                        {"default buffer, started after", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::BackgroundProcess> player;
    if (c.before) {
      player = Player(c.latency);
      Listen(1000ms);
    }
    ASSERT_TRUE(desk.TakeComputerSound(true));
    Clock::time_point started{};
    std::vector<Piece> pieces;
    if (!c.before) {
      Listen(100ms, &pieces);
      started = Clock::now();
      player = Player(c.latency);
    }
    const auto heard = Listen(2000ms, &pieces);
    const auto music = testing::LoudBlocksAt(heard, 48000, kMusic);
    const auto voice = testing::LoudBlocksAt(heard, 48000, kVoice);
    player.reset();
    const auto stopped = Clock::now();
    Listen(1500ms, &pieces);
    ASSERT_TRUE(desk.TakeComputerSound(false));

    std::optional<Clock::time_point> first, last;
    for (const auto& p : pieces) {
      if (p.peak < 0.1f) continue;
      if (!first && p.at >= started) first = p.at;
      last = p.at;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << c.name << ": " << music.loud << " loud blocks, " << music.at << " of the tone, " << voice.at
              << " of the voice; stopped " << (last ? ms(*last - stopped) : -1) << " ms before the headset heard it";
    if (!c.before) std::cout << ", first heard " << (first ? ms(*first - started) : -1) << " ms after it started";
    std::cout << "\n";
    EXPECT_GT(music.at, 50u) << "the player was not heard at the headset";
    EXPECT_EQ(voice.at, 0u) << "the headset's own voice is in the computer's sound";
    ASSERT_TRUE(last);
    EXPECT_LT(*last - stopped, 250ms) << "the computer's sound reaches the headset late";
    // Starting a program and its stream takes its own moment; what the hub adds must stay small.
    if (!c.before) {
      ASSERT_TRUE(first);
      EXPECT_LT(*first - started, 400ms) << "a player started right after the notice is heard late";
    }
  }
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();
}

// A program recording what the headset hears (the private sink's monitor, as a user's recorder or a
// screen recorder picks it) while the headset talks: when the headset gives the sound back and
// takes it again, the recording must follow the computer's sound, never turn into the headset's
// voice (the headset's input is the default input then, where the server would put it).
TEST_F(ComputerSoundEndToEnd, ARecorderOfWhatTheHeadsetHearsNeverGetsItsVoiceWhenTheSoundGoesBackAndForth) {
  auto player = Player("");
  ASSERT_TRUE(desk.TakeComputerSound(true));
  Listen(500ms);
  const std::string recording = (folder.Path() / "recorded.raw").string();
  auto recorder = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{
      "sh", "-c",
      "exec " + server + "parec -d ulmo_hub_headset.monitor --latency-msec=20 --raw --format=float32le " +
          "--rate=48000 --channels=1 --client-name=ulmo-e2e-recorder > '" + recording + "' 2>/dev/null"});
  Listen(1000ms);
  std::size_t voiceAtTheHeadset = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(desk.TakeComputerSound(false));
    Listen(1500ms);
    ASSERT_TRUE(desk.TakeComputerSound(true));
    voiceAtTheHeadset += testing::LoudBlocksAt(Listen(1500ms), 48000, kVoice).at;
  }
  recorder.reset();
  std::vector<float> recorded;
  {
    std::ifstream in(recording, std::ios::binary);
    for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) recorded.push_back(v);
  }
  const auto voice = testing::LoudBlocksAt(recorded, 48000, kVoice);
  const auto music = testing::LoudBlocksAt(recorded, 48000, kMusic);
  std::cout << "recorder: " << recorded.size() / 960 << " blocks, " << music.at << " of the tone, " << voice.at
            << " of the voice; headset: " << voiceAtTheHeadset << " of the voice\n";
  EXPECT_GT(music.at, 50u) << "the recorder lost the computer's sound";
  EXPECT_EQ(voice.at, 0u) << "the recorder of the headset's sound records the headset's voice";
  EXPECT_EQ(voiceAtTheHeadset, 0u) << "the headset's own voice is in the computer's sound";
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();
}

// The headset switches its microphone and the computer's sound in the orders a headset may use
// (the sound asked for before the display is captured, the microphone after the sound, each off and
// on again), while another program plays and another records what the headset hears: the headset
// hears that program and never its own voice, and neither does the recorder.
class ComputerSoundSwitchOrder : public ComputerSoundEndToEnd {
 protected:
  ComputerSoundSwitchOrder() { streamAtStart = false; }
};

TEST_F(ComputerSoundSwitchOrder, TheHeadsetNeverHearsItsOwnVoiceWhateverOrderItSwitchesIn) {
  ASSERT_TRUE(desk.ExchangeKeys());
  auto player = Player("");
  std::unique_ptr<testing::BackgroundProcess> recorder;
  const std::string recording = (folder.Path() / "recorded.raw").string();
  struct Step {
    const char* what;
    std::function<bool()> act;
    bool listen;  // the tone must be heard after this step
  };
  std::optional<std::uint64_t> encoder;
  const Step steps[] = {
      {"sound taken before any capture", [&] { return desk.TakeComputerSound(true); }, false},
      {"the main display captured",
       [&] {
         const auto displays = desk.ListDisplays();
         encoder = desk.CreateEncoder();
         return !displays.empty() && encoder && desk.CreateCapture(1, displays[0]) == 300 &&
                desk.SetEncodeInfo(1, *encoder);
       },
       true},
      {"a recorder of what the headset hears",
       [&] {
         recorder = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{
             "sh", "-c",
             "exec " + server + "parec -d ulmo_hub_headset.monitor --latency-msec=20 --raw --format=float32le " +
                 "--rate=48000 --channels=1 --client-name=ulmo-e2e-recorder > '" + recording + "' 2>/dev/null"});
         return recorder->Started();
       },
       true},
      {"microphone on after the sound", [&] { return desk.SwitchMicrophone(true); }, true},
      {"sound given back", [&] { return desk.TakeComputerSound(false); }, false},
      {"sound taken again", [&] { return desk.TakeComputerSound(true); }, true},
      {"microphone off", [&] { return desk.SwitchMicrophone(false); }, true},
      {"microphone on again", [&] { return desk.SwitchMicrophone(true); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    const auto heard = Listen(1500ms);
    const auto music = testing::LoudBlocksAt(heard, 48000, kMusic);
    const auto voice = testing::LoudBlocksAt(heard, 48000, kVoice);
    std::cout << step.what << ": " << music.at << " blocks of the tone, " << voice.at << " of the voice\n";
    EXPECT_EQ(voice.at, 0u) << "the headset hears its own voice in the computer's sound";
    if (step.listen) {
      EXPECT_GT(music.at, 40u) << "the other program was not heard at the headset";
    }
  }
  recorder.reset();
  std::vector<float> recorded;
  std::ifstream in(recording, std::ios::binary);
  for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) recorded.push_back(v);
  const auto voice = testing::LoudBlocksAt(recorded, 48000, kVoice);
  std::cout << "recorder: " << recorded.size() / 960 << " blocks, " << voice.at << " of the voice\n";
  EXPECT_EQ(voice.at, 0u) << "the recorder of the headset's sound records the headset's voice";
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();
}

}  // namespace
}  // namespace ulmo::test
