#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/audio/HeadsetAudioRoute.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "tests/support/PulseCleanup.h"
#include "tests/support/ThreadWakes.h"
#include "tests/support/ToneAnalysis.h"

namespace ulmo {
namespace {

using namespace std::chrono_literals;
using testing::AnalyseTone;
using testing::BackgroundProcess;
using testing::Channel;

// Sound recorded from a source: the given span of it after a short settling, or what came within 3 s
// (a monitor of a sink that plays nothing delivers nothing).
std::vector<float> Record(AudioDevices& devices, const std::string& source, std::chrono::milliseconds span,
                          int channels = 1, std::chrono::milliseconds patience = 3s) {
  auto recording = devices.OpenRecording(source, 48000, channels);
  if (!recording) return {};
  const std::size_t settle = 4800u * static_cast<std::size_t>(channels);
  const std::size_t wanted = settle + static_cast<std::size_t>(span.count()) * 48u * static_cast<std::size_t>(channels);
  std::vector<float> all;
  const auto end = std::chrono::steady_clock::now() + patience;
  while (all.size() < wanted && std::chrono::steady_clock::now() < end) {
    auto part = recording->Read(20ms);
    all.insert(all.end(), part.begin(), part.end());
  }
  if (all.size() <= settle) return {};
  return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(settle), all.end());
}

std::optional<std::uint32_t> SinkIndex(AudioDevices& devices, const std::string& name) {
  auto sinks = devices.Sinks();
  if (!sinks) return std::nullopt;
  for (const auto& s : *sinks)
    if (s.name == name) return s.index;
  return std::nullopt;
}

// Needs the private PulseAudio server that scripts/test.sh starts (its one real output is "spk").
class PulseAudioRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private PulseAudio server";
    ASSERT_TRUE(devices.SetDefaultSink("spk"));
    ASSERT_TRUE(devices.SetSinkMute("spk", false));
  }
  // A stereo tone of 10 s as raw float samples, played with paplay.
  std::string ToneFile(double frequency) {
    std::string path = "/tmp/ulmo-tone-" + std::to_string(::getpid()) + ".raw";
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 48000 * 10; ++i) {
      float v = static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    m_files.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& f : m_files) std::remove(f.c_str());
  }
  // Waits until a program's stream plays; its index.
  std::optional<std::uint32_t> WaitForStream() {
    for (int i = 0; i < 100; ++i) {
      auto streams = devices.PlayingStreams();
      if (streams && !streams->empty()) return streams->back().index;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<PulseAudioDevices> shared = std::make_shared<PulseAudioDevices>();
  PulseAudioDevices& devices = *shared;
  std::vector<std::string> m_files;
};

TEST_F(PulseAudioRoutingTest, DefaultsAndMuteAreReadAndWrittenByName) {
  EXPECT_EQ(testing::SettledDefaultSink(devices, "spk"), "spk");
  ASSERT_TRUE(devices.SetSinkMute("spk", true));
  EXPECT_EQ(devices.SinkMute("spk"), true);
  ASSERT_TRUE(devices.SetSinkMute("spk", false));
  EXPECT_EQ(devices.SinkMute("spk"), false);
  EXPECT_EQ(devices.SinkMute("no_such_sink"), std::nullopt);
  EXPECT_FALSE(devices.SetDefaultSource("no_such_source"));
  ASSERT_TRUE(devices.SetDefaultSource("spk.monitor"));
  EXPECT_EQ(testing::SettledDefaultSource(devices, "spk.monitor"), "spk.monitor");
  EXPECT_EQ(devices.OpenPlayback("no_such_sink"), nullptr);
}

// The headset's voice stream stays open while no headset talks: the sound library's thread must
// sleep meanwhile, not wake for timing reports nobody reads (MicrophoneToneTest hears the voice).
TEST_F(PulseAudioRoutingTest, AnOpenVoiceStreamThatNothingIsWrittenToLeavesTheSoundThreadAsleep) {
  ASSERT_TRUE(EnsureLoopbackDevice(devices));
  auto loopback = FindLoopbackDevice(devices);
  ASSERT_TRUE(loopback);
  auto voice = devices.OpenPlayback(loopback->sinkName);
  ASSERT_NE(voice, nullptr);
  const auto threads = testing::ThreadsNamed("threaded-ml");
  ASSERT_FALSE(threads.empty());
  std::this_thread::sleep_for(500ms);
  const long before = testing::ContextSwitches(threads);
  std::this_thread::sleep_for(4s);
  EXPECT_LE(testing::ContextSwitches(threads) - before, 1) << "the sound thread woke while nothing was written";
  voice.reset();
  testing::UnloadLoopbackDevices(devices);
}

TEST_F(PulseAudioRoutingTest, TheLoopbackDeviceIsLoadedOnceAndListedUnderItsNameLeavingTheDefaults) {
  testing::UnloadLoopbackDevices(devices);
  ASSERT_TRUE(devices.SetDefaultSource("spk.monitor"));
  ASSERT_TRUE(EnsureLoopbackDevice(devices));
  EXPECT_EQ(testing::SettledDefaultSource(devices, "spk.monitor"), "spk.monitor");
  EXPECT_EQ(testing::SettledDefaultSink(devices, "spk"), "spk");
  const auto sinks = devices.Sinks()->size();
  const auto sources = devices.Sources()->size();
  ASSERT_TRUE(EnsureLoopbackDevice(devices));
  EXPECT_EQ(devices.Sinks()->size(), sinks);
  EXPECT_EQ(devices.Sources()->size(), sources);
  auto names = devices.DeviceNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(std::count(names->begin(), names->end(), "ULMO Hub Mic"), 2);  // the sink and the input
  auto loopback = FindLoopbackDevice(devices);
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->sourceName, kLoopbackSourceName);
  testing::UnloadLoopbackDevices(devices);
}

TEST_F(PulseAudioRoutingTest, WhileRoutedProgramsPlayIntoThePrivateSinkAndReleaseBringsThemBack) {
  BackgroundProcess player({"paplay", "--latency-msec=60", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                            "--client-name=ulmo-test-tone", ToneFile(440)});
  ASSERT_TRUE(player.Started());
  auto stream = WaitForStream();
  ASSERT_TRUE(stream);
  auto before = AnalyseTone(Record(devices, "spk.monitor", 300ms), 48000, 440);
  // The speakers play it before routing.
  EXPECT_GT(before.peak, 0.3);
  EXPECT_NEAR(before.frequency, 440, 10);

  HeadsetAudioRoute route(shared);
  auto source = route.Engage();
  ASSERT_EQ(source, "ulmo_hub_headset.monitor");
  EXPECT_EQ(testing::SettledDefaultSink(devices, kHeadsetSinkName), kHeadsetSinkName);
  // The speakers are not muted here: what silences them is the routing alone.
  EXPECT_EQ(testing::SettledSinkOfStream(devices, *stream, kHeadsetSinkName), kHeadsetSinkName);
  auto speakers = AnalyseTone(Record(devices, "spk.monitor", 300ms, 1, 800ms), 48000, 440);
  EXPECT_LT(speakers.peak, 0.01);
  auto headset = AnalyseTone(Channel(Record(devices, *source, 800ms, 2), 2, 0), 48000, 440);
  // The moved stream must arrive at once and whole: at least 0.7 s of the 0.8 s recorded is the tone.
  EXPECT_GE(headset.soundSamples, 48000u * 7 / 10);
  EXPECT_GT(headset.cleanBlocks, 0.85);
  EXPECT_NEAR(headset.frequency, 440, 10);

  route.Release();
  EXPECT_EQ(testing::SettledDefaultSink(devices, "spk"), "spk");
  // The server unloads a module a moment after it was asked to.
  for (int i = 0; i < 50 && SinkIndex(devices, kHeadsetSinkName); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(SinkIndex(devices, kHeadsetSinkName), std::nullopt);
  EXPECT_EQ(testing::SettledSinkOfStream(devices, *stream, "spk"), "spk");
  auto after = AnalyseTone(Record(devices, "spk.monitor", 300ms), 48000, 440);
  EXPECT_GT(after.peak, 0.3);
  EXPECT_NEAR(after.frequency, 440, 10);
}

}  // namespace
}  // namespace ulmo
