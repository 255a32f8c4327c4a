// The computer's sound recorder on the test sound server: it stays on the source it started on when
// the default input changes to the headset's voice, as it does while the headset talks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "platform/capture/linux/PulseAudioRecorder.h"
#include "tests/support/PulseCleanup.h"
#include "tests/foundation/TempFolder.h"
#include "tests/support/ToneAnalysis.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kMusic = 440;   // another program on the speakers
constexpr double kVoice = 1000;  // the headset's voice

class PulseAudioRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private sound server";
    ASSERT_TRUE(devices.SetDefaultSink("spk"));
    ASSERT_TRUE(devices.SetDefaultSource("spk.monitor"));
    ASSERT_EQ(SettledDefaultSource(devices, "spk.monitor"), "spk.monitor");
    ASSERT_TRUE(EnsureLoopbackDevice(devices));
    loopback = FindLoopbackDevice(devices);
    ASSERT_TRUE(loopback);
  }
  void TearDown() override {
    devices.SetDefaultSource("spk.monitor");
    UnloadLoopbackDevices(devices);
  }

  PulseAudioDevices devices;
  std::optional<LoopbackDevice> loopback;
  test::TempFolder folder;
};

TEST_F(PulseAudioRecorderTest, TheRecordingStaysOnTheSpeakersWhenTheDefaultInputBecomesTheHeadsetsVoice) {
  // Other programs play and switch; the only sound-server client in this process while the recorder
  // runs is the recorder.
  const std::string music = (folder.Path() / "music.raw").string();
  WriteStereoTone(music, kMusic, 20);
  BackgroundProcess player({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                            "--client-name=ulmo-test-music", music});
  ASSERT_TRUE(player.Started());
  const std::string voice = (folder.Path() / "voice.raw").string();
  WriteStereoTone(voice, kVoice, 20);
  BackgroundProcess talker({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                            "--client-name=ulmo-test-voice", "--device=" + loopback->sinkName, voice});
  ASSERT_TRUE(talker.Started());
  const std::string toVoice = "pactl set-default-source '" + loopback->sourceName + "'";
  const std::string toSpeakers = "pactl set-default-source spk.monitor";

  // Started without a source (the default output's monitor, as when there is no route to the
  // headset) and with the speakers' monitor named.
  for (const char* source : {"", "spk.monitor"}) {
    SCOPED_TRACE(std::string("source \"") + source + "\"");
    ASSERT_EQ(std::system(toSpeakers.c_str()), 0);
    ASSERT_EQ(SettledDefaultSource(devices, "spk.monitor"), "spk.monitor");
    std::mutex mutex;
    std::vector<float> left;
    {
      PulseAudioRecorder recorder(source, "rectest", [&](const AudioSample& sample) {
        std::lock_guard lock(mutex);
        left.insert(left.end(), sample.planes[0], sample.planes[0] + sample.frameLength);
      });
      std::string error;
      ASSERT_TRUE(recorder.Start(&error)) << error;
      std::this_thread::sleep_for(300ms);
      // The headset's microphone comes on: its voice becomes the default input.
      ASSERT_EQ(std::system(toVoice.c_str()), 0);
      std::this_thread::sleep_for(1500ms);
      recorder.Stop();
    }
    EXPECT_EQ(devices.DefaultSource(), loopback->sourceName);
    const auto heardVoice = LoudBlocksAt(left, 48000, kVoice);
    const auto heardMusic = LoudBlocksAt(left, 48000, kMusic);
    EXPECT_GT(heardMusic.at, 40u) << "the speakers' sound was not recorded";
    EXPECT_EQ(heardVoice.at, 0u) << "the recording followed the default input to the headset's voice";
  }
}

}  // namespace
}  // namespace ulmo::testing
