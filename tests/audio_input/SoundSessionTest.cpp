// One headset session with both sound paths on the private sound server: the headset's voice into
// "ULMO Hub Mic" all along, while the computer's sound goes to the headset and comes back, twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "audio_input/ComputerAudioSender.h"
#include "audio_input/MicrophoneModule.h"
#include "desk_protocol/WireBytes.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "platform/audio/HeadsetAudioRoute.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "tests/audio_input/RecordingSoundCapture.h"
#include "tests/foundation/TempFolder.h"
#include "tests/support/PulseCleanup.h"
#include "tests/support/ToneAnalysis.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kKey = 0x5D;
constexpr double kVoice = 1000;  // what the headset says
constexpr double kMusic = 440;   // what another program plays

// Needs a private sound server of scripts/test-env.sh (its one real output is "spk").
class SoundSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private sound server";
    ASSERT_TRUE(devices->SetDefaultSink("spk"));
    ASSERT_TRUE(devices->SetSinkMute("spk", false));
    ASSERT_TRUE(devices->SetDefaultSource("spk.monitor"));
    // What the service's start does.
    ASSERT_TRUE(EnsureLoopbackDevice(*devices));
    loopback = FindLoopbackDevice(*devices);
    ASSERT_TRUE(loopback);
  }
  void TearDown() override {
    StopVoice();
    if (!devices) return;
    devices->SetSinkMute("spk", false);
    UnloadLoopbackDevices(*devices);
  }

  // The headset talks: a payload every 10 ms from now on; everything "ULMO Hub Mic" gives is kept.
  void StartVoice(MicrophoneModule& module) {
    micRecording = devices->OpenRecording(loopback->sourceName, 48000, 1);
    ASSERT_NE(micRecording, nullptr);
    talking = true;
    voice = std::thread([this, &module] {
      auto due = std::chrono::steady_clock::now();
      for (int i = 0; talking; ++i) {
        auto payload = HeadsetTonePayload(kKey, i);
        module.ProcessAudioInputCommand(801, payload.data(), static_cast<std::int32_t>(payload.size()));
        due += 10ms;
        std::this_thread::sleep_until(due);
        auto part = micRecording->Read(0ms);
        std::lock_guard lock(micMutex);
        mic.insert(mic.end(), part.begin(), part.end());
      }
    });
  }
  void StopVoice() {
    talking = false;
    if (voice.joinable()) voice.join();
  }
  // What "ULMO Hub Mic" gave over the next span.
  std::vector<float> Mic(std::chrono::milliseconds span) {
    {
      std::lock_guard lock(micMutex);
      mic.clear();
    }
    std::this_thread::sleep_for(span);
    std::lock_guard lock(micMutex);
    return mic;
  }
  // The voice, clean and alone: no trace of the other program's sound.
  void ExpectCleanVoice(const char* when) {
    SCOPED_TRACE(when);
    auto recorded = Mic(1200ms);
    auto voiceTone = AnalyseTone(recorded, 48000, kVoice);
    EXPECT_GT(voiceTone.soundSamples, 48000u * 9 / 10);
    EXPECT_NEAR(voiceTone.frequency, kVoice, 10);
    // A busy machine may glitch a few blocks; the other program's sound in the voice spoils them all.
    EXPECT_GT(voiceTone.cleanBlocks, 0.75);
    if (recorded.size() > 4800) {
      EXPECT_LT(ToneFraction(recorded, 0, recorded.size(), 48000, kMusic), 0.01);
    }
  }
  // Waits until the voice plays the present: a device nothing played into for a while may first lag.
  void WaitForVoice() {
    std::size_t loud = 0;
    for (auto giveUp = std::chrono::steady_clock::now() + 8s; loud < 48000u && std::chrono::steady_clock::now() < giveUp;) {
      auto part = Mic(200ms);
      loud += static_cast<std::size_t>(std::count_if(part.begin(), part.end(), [](float v) { return std::fabs(v) > 0.02f; }));
    }
    ASSERT_GE(loud, 48000u) << "the headset's voice never reached \"ULMO Hub Mic\"";
  }

  // Where every stream plays, by sink name.
  std::map<std::uint32_t, std::string> Outputs() {
    std::map<std::uint32_t, std::string> outputs;
    auto sinks = devices->Sinks();
    auto streams = devices->PlayingStreams();
    if (!sinks || !streams) return outputs;
    for (const auto& s : *streams)
      for (const auto& sink : *sinks)
        if (sink.index == s.sinkIndex) outputs[s.index] = sink.name;
    return outputs;
  }
  std::optional<std::uint32_t> StreamOf(const std::string& application) {
    for (int i = 0; i < 100; ++i) {
      if (auto streams = devices->PlayingStreams()) {
        for (const auto& s : *streams)
          if (s.application == application) return s.index;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool PrivateSinkExists() {
    auto sinks = devices->Sinks();
    return sinks && std::any_of(sinks->begin(), sinks->end(), [](const AudioDevice& d) { return d.name == kHeadsetSinkName; });
  }
  // The other program's sound as the headset received it since the given packet, once a second of
  // it came (a freshly loaded sink may first deliver silence).
  ToneReport HeadsetHears(RecordingDeskHost& host, std::size_t fromPacket) {
    std::vector<float> left;
    for (auto giveUp = std::chrono::steady_clock::now() + 6s; std::chrono::steady_clock::now() < giveUp;) {
      std::this_thread::sleep_for(100ms);
      auto samples = Received(host, kKey, fromPacket);
      left.clear();
      for (std::size_t i = 0; i < samples.size(); i += 2) left.push_back(static_cast<float>(samples[i]) / 32768.0f);
      if (AnalyseTone(left, 48000, kMusic).soundSamples > 48000u) break;
    }
    return AnalyseTone(left, 48000, kMusic);
  }
  void Send802(ComputerAudioSender& sender, std::int32_t value) {
    std::uint8_t bytes[4];
    wire::WriteInt32(bytes, value);
    sender.ProcessAudioCommand(802, bytes, 4);
  }

  std::shared_ptr<PulseAudioDevices> devices = std::make_shared<PulseAudioDevices>();
  std::optional<LoopbackDevice> loopback;
  // Files the players read, private to this run (two runs of the suite may share the machine).
  test::TempFolder folder;
  std::string musicFile;
  std::unique_ptr<AudioRecording> micRecording;
  std::atomic<bool> talking{false};
  std::thread voice;
  std::mutex micMutex;
  std::vector<float> mic;
};

TEST_F(SoundSessionTest, TheVoiceStaysCleanInUlmoHubMicWhileTheComputersSoundGoesToTheHeadsetAndBack) {
  musicFile = (folder.Path() / "session-tone.raw").string();
  WriteStereoTone(musicFile, kMusic, 40);
  BackgroundProcess player({"paplay", "--latency-msec=60", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                            "--client-name=ulmo-session-music", musicFile});
  ASSERT_TRUE(player.Started());
  auto music = StreamOf("ulmo-session-music");
  ASSERT_TRUE(music);

  // The session: the microphone module and the capture module's sound, as the desk host makes them.
  MicrophoneModule module(devices);
  module.SetEncryptKey(0x1122334455667700ull | kKey);
  const std::uint8_t on = 1;
  module.ProcessAudioInputCommand(803, &on, 1);
  EXPECT_EQ(SettledDefaultSource(*devices, loopback->sourceName), loopback->sourceName);
  SoundToHeadset computer(devices, kKey);
  auto& host = computer.host;
  auto& sender = computer.sender;
  sender.AttachCapture(computer.capture);
  sender.SetHeadsetAudio(sender.IsEnableHeadsetAudio());

  const auto before = Outputs();
  ASSERT_EQ(before.at(*music), "spk");
  // The server tells the routing which streams are ours: the voice, not the other program's sound.
  const auto streams = devices->PlayingStreams();
  ASSERT_TRUE(streams);
  for (const auto& s : *streams) EXPECT_EQ(s.ours, s.index != *music) << s.application;
  StartVoice(module);
  WaitForVoice();
  ExpectCleanVoice("before the headset takes the computer's sound");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first time on" : "on again");
    const std::size_t mark = host.OfType(7).size();
    Send802(sender, 1);
    EXPECT_EQ(SettledSinkOfStream(*devices, *music, kHeadsetSinkName), kHeadsetSinkName);
    for (const auto& [stream, sink] : Outputs()) {
      if (stream != *music && before.count(stream)) {
        EXPECT_EQ(sink, before.at(stream)) << "our stream " << stream << " moved";
      }
    }
    ExpectCleanVoice("while the headset takes the computer's sound");
    auto heard = HeadsetHears(host, mark);
    EXPECT_GT(heard.soundSamples, 48000u);
    EXPECT_NEAR(heard.frequency, kMusic, 10);
    EXPECT_GT(heard.cleanBlocks, 0.75);  // a busy machine may glitch a few blocks

    Send802(sender, 0);
    EXPECT_EQ(Settled([&] { return Outputs(); }, before), before) << "every stream plays where it played before";
    EXPECT_EQ(SettledDefaultSink(*devices, "spk"), "spk");
    ExpectCleanVoice("after the headset gave the computer's sound back");
    if (round == 0) {
      // The program plays on the speakers again, which sound as they did before the headset took it.
      EXPECT_EQ(Settled([&] { return devices->SinkMute("spk"); }, std::optional<bool>(false)), false);
      std::vector<float> speakers;
      if (auto recording = devices->OpenRecording("spk.monitor", 48000, 1)) {
        for (auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;) {
          auto part = recording->Read(20ms);
          speakers.insert(speakers.end(), part.begin(), part.end());
        }
      }
      auto played = AnalyseTone(speakers, 48000, kMusic);
      EXPECT_GT(played.peak, 0.3);
      EXPECT_NEAR(played.frequency, kMusic, 10);
    }
  }

  // The headset goes: both modules let go, and the sound server is as it was.
  StopVoice();
  sender.ReleaseCapture();
  module.ReleaseEngineAndRestoreInput();
  EXPECT_EQ(SettledDefaultSource(*devices, "spk.monitor"), "spk.monitor");
  EXPECT_EQ(SettledDefaultSink(*devices, "spk"), "spk");
  EXPECT_EQ(Settled([&] { return Outputs(); }, before), before);
  for (int i = 0; i < 50 && PrivateSinkExists(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(PrivateSinkExists());
}

}  // namespace
}  // namespace ulmo::testing
