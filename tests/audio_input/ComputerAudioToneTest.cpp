#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "audio_input/ComputerAudioSender.h"
#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/WireBytes.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "tests/audio_input/RecordingSoundCapture.h"
#include "tests/support/PulseCleanup.h"
#include "tests/support/ToneAnalysis.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kKey = 0x3C;

// Needs the private PulseAudio server that scripts/test.sh starts (its one real output is "spk").
TEST(ComputerAudioToneTest, AToneAProgramPlaysReachesTheHeadsetWhileTheSpeakersPlayNothing) {
  if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private PulseAudio server";
  auto devices = std::make_shared<PulseAudioDevices>();
  ASSERT_TRUE(devices->SetDefaultSink("spk"));
  ASSERT_TRUE(devices->SetSinkMute("spk", false));

  const std::string file = "/tmp/ulmo-computer-tone-" + std::to_string(::getpid()) + ".raw";
  WriteStereoTone(file, 440, 10);
  BackgroundProcess player({"paplay", "--latency-msec=60", "--raw", "--format=float32le", "--rate=48000",
                            "--channels=2", file});
  ASSERT_TRUE(player.Started());
  std::optional<std::uint32_t> stream;
  for (int i = 0; i < 100 && !stream; ++i) {
    auto streams = devices->PlayingStreams();
    if (streams && !streams->empty()) stream = streams->back().index;
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(stream);
  SoundToHeadset computer(devices, kKey);
  auto& host = computer.host;
  auto& sender = computer.sender;
  auto& capture = computer.capture;

  std::vector<std::uint8_t> on(4);
  wire::WriteInt32(on.data(), 1);
  sender.ProcessAudioCommand(802, on.data(), 4);
  sender.AttachCapture(capture);  // the first capture of the connection
  sender.SetHeadsetAudio(sender.IsEnableHeadsetAudio());

  EXPECT_EQ(SettledSinkOfStream(*devices, *stream, kHeadsetSinkName), kHeadsetSinkName);
  EXPECT_EQ(devices->SinkMute("spk"), true);
  // A freshly loaded sink may first deliver a second or so of silence; wait for 800 ms of sound.
  auto loud = [&] {
    auto s = Received(host, kKey);
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](std::int16_t v) { return std::abs(v) > 600; }));
  };
  const auto giveUp = std::chrono::steady_clock::now() + 6s;
  while (loud() < 2u * 48000 * 8 / 10 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(50ms);
  capture->Stop();

  std::vector<float> left;
  auto samples = Received(host, kKey);
  for (std::size_t i = 0; i < samples.size(); i += 2) left.push_back(static_cast<float>(samples[i]) / 32768.0f);
  auto tone = AnalyseTone(left, 48000, 440);
  EXPECT_GT(tone.soundSamples, 48000u * 8 / 10);
  EXPECT_NEAR(tone.peak, 0.5, 0.1);
  EXPECT_NEAR(tone.frequency, 440, 10);
  EXPECT_GT(tone.cleanBlocks, 0.85);  // a busy machine may glitch a block or two

  // What ReleaseAllCaptures does: the program plays on the speakers again, which sound as before.
  sender.ReleaseCapture();
  EXPECT_EQ(SettledSinkOfStream(*devices, *stream, "spk"), "spk");
  EXPECT_EQ(SettledDefaultSink(*devices, "spk"), "spk");
  EXPECT_EQ(Settled([&] { return devices->SinkMute("spk"); }, std::optional<bool>(false)), false);
  devices->SetSinkMute("spk", false);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace ulmo::testing
