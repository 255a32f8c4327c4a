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
  const std::string music = (folder.Path() / "music.raw").string();
  WriteStereoTone(music, kMusic, 20);
  BackgroundProcess player({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                            "--client-name=ulmo-test-music", music});
  ASSERT_TRUE(player.Started());
  auto voice = devices.OpenPlayback(loopback->sinkName);
  ASSERT_TRUE(voice);

  // Started without a source (the default output's monitor, as when there is no route to the
  // headset) and with the speakers' monitor named.
  for (const char* source : {"", "spk.monitor"}) {
    SCOPED_TRACE(std::string("source \"") + source + "\"");
    ASSERT_TRUE(devices.SetDefaultSource("spk.monitor"));
    ASSERT_EQ(SettledDefaultSource(devices, "spk.monitor"), "spk.monitor");
    std::mutex mutex;
    std::vector<float> left;
    PulseAudioRecorder recorder(source, "rectest", [&](const AudioSample& sample) {
      std::lock_guard lock(mutex);
      left.insert(left.end(), sample.planes[0], sample.planes[0] + sample.frameLength);
    });
    std::string error;
    ASSERT_TRUE(recorder.Start(&error)) << error;
    std::this_thread::sleep_for(300ms);
    // The headset's microphone comes on: its voice becomes the default input and plays.
    ASSERT_TRUE(devices.SetDefaultSource(loopback->sourceName));
    EXPECT_EQ(SettledDefaultSource(devices, loopback->sourceName), loopback->sourceName);
    std::vector<float> piece(480);
    int at = 0;
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; ++i) {
      for (auto& v : piece) v = static_cast<float>(0.5 * std::sin(2 * M_PI * kVoice * at++ / 48000.0));
      voice->Write(piece.data(), piece.size());
      std::this_thread::sleep_until(due += 10ms);
    }
    recorder.Stop();
    std::lock_guard lock(mutex);
    const auto heardVoice = LoudBlocksAt(left, 48000, kVoice);
    const auto heardMusic = LoudBlocksAt(left, 48000, kMusic);
    EXPECT_GT(heardMusic.at, 25u) << "the speakers' sound was not recorded";
    EXPECT_EQ(heardVoice.at, 0u) << "the recording followed the default input to the headset's voice";
  }
}

}  // namespace
}  // namespace ulmo::testing
