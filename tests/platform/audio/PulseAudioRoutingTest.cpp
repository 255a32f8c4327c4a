#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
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

  // "ULMO Hub Mic", loaded when missing, and a voice stream into it (null when either failed).
  std::pair<LoopbackDevice, std::shared_ptr<AudioPlayback>> OpenVoiceStream() {
    auto loopback = EnsureLoopbackDevice(devices) ? FindLoopbackDevice(devices) : std::nullopt;
    if (!loopback) return {};
    return {*loopback, devices.OpenPlayback(loopback->sinkName)};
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
  auto [loopback, voice] = OpenVoiceStream();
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

// A sink that stops taking the voice (suspended here by hand) leaves its stream connected and
// "ready": writing must report it as stopped, or the voice would go quiet without a trace.
TEST_F(PulseAudioRoutingTest, AVoiceStreamWhoseSinkStopsTakingItIsReportedStopped) {
  auto [loopback, voice] = OpenVoiceStream();
  ASSERT_NE(voice, nullptr);
  std::vector<float> block(480, 0.25f);
  // Writes at the voice's pace for up to the span; how long the stream took it.
  auto write = [&](std::chrono::milliseconds span) {
    const auto start = std::chrono::steady_clock::now();
    auto due = start;
    while (std::chrono::steady_clock::now() - start < span && voice->Write(block.data(), block.size())) {
      due += 10ms;
      std::this_thread::sleep_until(due);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  EXPECT_GE(write(1500ms), 1500ms) << "a playing stream was reported stopped";
  ASSERT_EQ(std::system(("pactl suspend-sink " + loopback.sinkName + " 1 >/dev/null 2>&1").c_str()), 0);
  // PipeWire keeps a sink that plays running whatever it is told.
  const bool suspended = std::system(("pactl list short sinks | grep -w '" + loopback.sinkName +
                                      "' | grep -q SUSPENDED").c_str()) == 0;
  const auto taken = suspended ? write(6s) : 0ms;
  std::system(("pactl suspend-sink " + loopback.sinkName + " 0 >/dev/null 2>&1").c_str());
  voice.reset();
  testing::UnloadLoopbackDevices(devices);
  if (!suspended) GTEST_SKIP() << "the server did not suspend the sink";
  EXPECT_LT(taken, 5s) << "writing into a suspended sink never reported the stream stopped";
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

// The start-up and the permission checker each load what is missing through a connection of their
// own, at the same moment, on a server without the device: one sink and one input, however the
// server's listing lags behind its loading.
TEST_F(PulseAudioRoutingTest, TwoLoadersAtOnceLeaveOneUlmoHubMic) {
  auto described = [&](bool sinks) {
    auto list = sinks ? devices.Sinks() : devices.Sources();
    return list ? std::count_if(list->begin(), list->end(),
                                [](const AudioDevice& d) { return d.description == kLoopbackDescription; })
                : -1;
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    testing::UnloadLoopbackDevices(devices);
    PulseAudioDevices startUp, permissionChecker;
    ASSERT_TRUE(startUp.Sinks() && permissionChecker.Sinks());  // both connected before the race
    std::atomic<int> ready{0};
    auto load = [&ready](PulseAudioDevices& mine) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      return EnsureLoopbackDevice(mine);
    };
    auto first = std::async(std::launch::async, load, std::ref(startUp));
    auto second = std::async(std::launch::async, load, std::ref(permissionChecker));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // A second load would show by now.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(described(true), 1);
    EXPECT_EQ(described(false), 1);
  }
  // The voice goes where the device is looked up and comes out of its input: a second sink of the
  // name (PulseAudio calls it "ulmo_hub_mic.2") is the one looked up, and no input hears it.
  auto found = FindLoopbackDevice(devices);
  ASSERT_TRUE(found);
  auto voice = devices.OpenPlayback(found->sinkName);
  ASSERT_NE(voice, nullptr);
  std::atomic<bool> talking{true};
  std::thread talk([&] {
    std::vector<float> block(480);
    for (int n = 0; talking.load(); ++n) {
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * static_cast<double>(n * 480 + i) / 48000.0));
      voice->Write(block.data(), block.size());
      std::this_thread::sleep_for(10ms);
    }
  });
  auto heard = AnalyseTone(Record(devices, found->sourceName, 500ms), 48000, 1000);
  talking = false;
  talk.join();
  voice.reset();
  EXPECT_GT(heard.soundSamples, 12000u) << "the voice written into " << found->sinkName << " never reached " << found->sourceName;
  testing::UnloadLoopbackDevices(devices);
  EXPECT_EQ(testing::SettledDefaultSink(devices, "spk"), "spk");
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
