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
#include "tests/support/ToneAnalysis.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kKey = 0x3C;

// Stands in for the capture that carries the sound: records the source it is given, stereo at 48 kHz,
// and hands the sender planar buffers of 10 ms from its own thread.
class RecordingSoundCapture : public SoundCapture {
 public:
  RecordingSoundCapture(AudioDevices& devices, ComputerAudioSender*& sender) : m_devices(devices), m_sender(sender) {}
  ~RecordingSoundCapture() override { Stop(); }
  void SetCaptureAudio(bool enable) override {
    if (!enable) return Stop();
    if (m_thread.joinable()) return;
    m_run = true;
    m_thread = std::thread([this] { Run(); });
  }
  void Stop() {
    m_run = false;
    if (m_thread.joinable()) m_thread.join();
  }
  std::string source;

 private:
  void Run() {
    auto recording = m_devices.OpenRecording(source, 48000, 2);
    if (!recording) return;
    std::vector<float> pending;
    std::vector<float> left(480), right(480);
    const float* planes[2] = {left.data(), right.data()};
    while (m_run) {
      auto part = recording->Read(20ms);
      pending.insert(pending.end(), part.begin(), part.end());
      while (pending.size() >= 960) {
        for (std::size_t i = 0; i < 480; ++i) {
          left[i] = pending[2 * i];
          right[i] = pending[2 * i + 1];
        }
        pending.erase(pending.begin(), pending.begin() + 960);
        m_sender->ConvertAudioBuffer({48000, 2, 480, planes, false});
      }
    }
  }
  AudioDevices& m_devices;
  ComputerAudioSender*& m_sender;
  std::atomic<bool> m_run{false};
  std::thread m_thread;
};

// Interleaved samples of channel 1 packets, each descrambled with the key.
std::vector<std::int16_t> Received(RecordingDeskHost& host) {
  std::vector<std::int16_t> samples;
  for (auto& packet : host.OfType(7)) {
    if (packet.dataChannel != 1) continue;
    DescrambleAudio(static_cast<std::uint8_t>(kKey), packet.bytes.data(), packet.bytes.size());
    for (std::size_t i = 0; i + 1 < packet.bytes.size(); i += 2)
      samples.push_back(static_cast<std::int16_t>(packet.bytes[i] | packet.bytes[i + 1] << 8));
  }
  return samples;
}

// Needs the private PulseAudio server that scripts/test.sh starts (its one real output is "spk").
TEST(ComputerAudioToneTest, AToneAProgramPlaysReachesTheHeadsetWhileTheSpeakersPlayNothing) {
  if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private PulseAudio server";
  auto devices = std::make_shared<PulseAudioDevices>();
  ASSERT_TRUE(devices->SetDefaultSink("spk"));
  ASSERT_TRUE(devices->SetSinkMute("spk", false));

  const std::string file = "/tmp/ulmo-computer-tone-" + std::to_string(::getpid()) + ".raw";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 48000 * 10; ++i) {
      float v = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / 48000.0));
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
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
  auto sinkOfStream = [&]() -> std::string {
    auto sinks = devices->Sinks();
    auto streams = devices->PlayingStreams();
    if (!sinks || !streams) return "";
    for (const auto& s : *streams)
      if (s.index == *stream)
        for (const auto& sink : *sinks)
          if (sink.index == s.sinkIndex) return sink.name;
    return "";
  };

  RecordingDeskHost host;
  host.audio.SetKey(kKey);
  ComputerAudioSender* senderRef = nullptr;
  auto capture = std::make_shared<RecordingSoundCapture>(*devices, senderRef);
  ComputerAudioSender sender(&host, devices, [&](const std::string& s) { capture->source = s; });
  senderRef = &sender;

  std::vector<std::uint8_t> on(4);
  wire::WriteInt32(on.data(), 1);
  sender.ProcessAudioCommand(802, on.data(), 4);
  sender.AttachCapture(capture);  // the first capture of the connection
  sender.SetHeadsetAudio(sender.IsEnableHeadsetAudio());

  EXPECT_EQ(sinkOfStream(), kHeadsetSinkName);
  EXPECT_EQ(devices->SinkMute("spk"), true);
  // A freshly loaded sink may first deliver a second or so of silence; wait for 800 ms of sound.
  auto loud = [&] {
    auto s = Received(host);
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](std::int16_t v) { return std::abs(v) > 600; }));
  };
  const auto giveUp = std::chrono::steady_clock::now() + 6s;
  while (loud() < 2u * 48000 * 8 / 10 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(50ms);
  capture->Stop();

  std::vector<float> left;
  auto samples = Received(host);
  for (std::size_t i = 0; i < samples.size(); i += 2) left.push_back(static_cast<float>(samples[i]) / 32768.0f);
  auto tone = AnalyseTone(left, 48000, 440);
  EXPECT_GT(tone.soundSamples, 48000u * 8 / 10);
  EXPECT_NEAR(tone.peak, 0.5, 0.1);
  EXPECT_NEAR(tone.frequency, 440, 10);
  EXPECT_GT(tone.cleanBlocks, 0.85);  // a busy machine may glitch a block or two

  // What ReleaseAllCaptures does: the program plays on the speakers again, whose mute stays.
  sender.ReleaseCapture();
  EXPECT_EQ(sinkOfStream(), "spk");
  EXPECT_EQ(devices->DefaultSink(), "spk");
  EXPECT_EQ(devices->SinkMute("spk"), true);
  devices->SetSinkMute("spk", false);
  std::remove(file.c_str());
}

}  // namespace
}  // namespace ulmo::testing
