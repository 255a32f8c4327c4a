#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "audio_input/MicrophoneModule.h"
#include "desk_protocol/ChannelCryption.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "tests/audio_input/RecordingSoundCapture.h"
#include "tests/support/PulseCleanup.h"
#include "tests/support/ToneAnalysis.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kKey = 0xA7;

// Needs the private PulseAudio server that scripts/test.sh starts.
TEST(MicrophoneToneTest, AToneFromTheHeadsetIsRecordedCleanFromUlmoHubMicAndTheInputIsRestored) {
  if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private PulseAudio server";
  auto devices = std::make_shared<PulseAudioDevices>();
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  auto loopback = FindLoopbackDevice(*devices);
  ASSERT_TRUE(loopback);
  ASSERT_TRUE(devices->SetDefaultSource("spk.monitor"));

  MicrophoneModule module(devices);
  module.SetEncryptKey(0x1122334455667700ull | kKey);
  const std::uint8_t on = 1, off = 0;
  module.ProcessAudioInputCommand(803, &on, 1);
  EXPECT_EQ(SettledDefaultSource(*devices, loopback->sourceName), loopback->sourceName);

  auto recording = devices->OpenRecording(loopback->sourceName, 48000, 1);
  ASSERT_NE(recording, nullptr);
  // Payloads at the headset's pace until 1.5 s of sound were recorded back. A device that nothing
  // played into for a while may take up to two seconds before it plays the present.
  std::vector<float> recorded;
  auto loud = [&] {
    return static_cast<std::size_t>(std::count_if(recorded.begin(), recorded.end(), [](float v) { return std::fabs(v) > 0.02f; }));
  };
  auto due = std::chrono::steady_clock::now();
  const auto giveUp = due + 8s;
  for (int i = 0; loud() < 48000u * 3 / 2 && std::chrono::steady_clock::now() < giveUp; ++i) {
    auto payload = HeadsetTonePayload(kKey, i);
    module.ProcessAudioInputCommand(801, payload.data(), static_cast<std::int32_t>(payload.size()));
    due += 10ms;
    std::this_thread::sleep_until(due);
    auto part = recording->Read(0ms);
    recorded.insert(recorded.end(), part.begin(), part.end());
  }
  auto tone = AnalyseTone(recorded, 48000, 1000);
  EXPECT_GT(tone.soundSamples, 48000u * 14 / 10);
  EXPECT_NEAR(tone.peak, 0.5, 0.1);
  EXPECT_NEAR(tone.frequency, 1000, 10);
  EXPECT_GT(tone.cleanBlocks, 0.85);  // a busy machine may glitch a block or two

  module.ProcessAudioInputCommand(803, &off, 1);
  EXPECT_EQ(SettledDefaultSource(*devices, "spk.monitor"), "spk.monitor");
  recording.reset();
  UnloadLoopbackDevices(*devices);
}

// The voice's stream ends while the headset talks: the module says so once and the voice comes back
// in "ULMO Hub Mic" without the headset switching its microphone again.
TEST(MicrophoneToneTest, TheVoiceComesBackWhenItsStreamEndsWhileTheHeadsetTalks) {
  if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private PulseAudio server";
  auto devices = std::make_shared<PulseAudioDevices>();
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  auto loopback = FindLoopbackDevice(*devices);
  ASSERT_TRUE(loopback);
  const auto inputBefore = devices->DefaultSource();

  MicrophoneModule module(devices);
  module.SetEncryptKey(0x1122334455667700ull | kKey);
  const std::uint8_t on = 1, off = 0;
  module.ProcessAudioInputCommand(803, &on, 1);
  auto recording = devices->OpenRecording(loopback->sourceName, 48000, 1);
  ASSERT_NE(recording, nullptr);
  int payloads = 0;
  // Talks at the headset's pace for the span (or until `enough` loud samples came back); the
  // loud samples recorded meanwhile.
  auto talk = [&](std::chrono::milliseconds span, std::size_t enough = SIZE_MAX) {
    std::size_t loud = 0;
    auto due = std::chrono::steady_clock::now();
    for (const auto end = due + span; loud < enough && std::chrono::steady_clock::now() < end;) {
      auto payload = HeadsetTonePayload(kKey, payloads++);
      module.ProcessAudioInputCommand(801, payload.data(), static_cast<std::int32_t>(payload.size()));
      due += 10ms;
      std::this_thread::sleep_until(due);
      for (float v : recording->Read(0ms)) loud += std::fabs(v) > 0.02f ? 1 : 0;
    }
    return loud;
  };
  ASSERT_GE(talk(8s, 24000), 24000u) << "the voice never reached \"ULMO Hub Mic\"";

  // The device is loaded anew under the module (as the user's sound settings, or an unload and
  // load by hand, would do): the voice's stream goes with the old one.
  recording.reset();
  UnloadLoopbackDevices(*devices);
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  loopback = FindLoopbackDevice(*devices);
  ASSERT_TRUE(loopback);
  recording = devices->OpenRecording(loopback->sourceName, 48000, 1);
  ASSERT_NE(recording, nullptr);
  // A fresh device may take up to two seconds before it plays the present, as at the start.
  EXPECT_GE(talk(8s, 24000), 24000u) << "\"ULMO Hub Mic\" stayed silent after the voice's stream ended";

  module.ProcessAudioInputCommand(803, &off, 1);
  if (inputBefore) devices->SetDefaultSource(*inputBefore);
  recording.reset();
  UnloadLoopbackDevices(*devices);
}

}  // namespace
}  // namespace ulmo::testing
