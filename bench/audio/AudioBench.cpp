// The headset's sound paths, measured:
//  1. microphone latency: from an 801 payload handed to the module to its samples being readable from
//     "ULMO Hub Mic" (a click in a stream of silent 10 ms payloads at 100 a second, found by a recorder
//     of the ULMO Hub Mic input), median and p99, with the module's queue depth seen at every payload;
//  2. CPU time the computer's sound costs per second sent (48 kHz stereo in 10 ms buffers, converted,
//     scrambled in two halves and handed to a host that drops the packets).
//
// Usage: bench_audio [clicks]   (default 200). Part 1 needs a PulseAudio server (run it inside
// scripts/test-env.sh for a private one); without one it is skipped.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio_input/ComputerAudioSender.h"
#include "audio_input/MicrophoneModule.h"
#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/ClientStatus.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/fake/FakeAudioDevices.h"
#include "platform/audio/linux/PulseAudioDevices.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kKey = 0x6B;

std::vector<std::uint8_t> Payload(std::int16_t first) {
  std::vector<std::uint8_t> plain(960, 0);
  // A click: the first 48 samples (1 ms) at the given value.
  for (int i = 0; i < 48; ++i) {
    plain[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(first) & 0xFF);
    plain[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(first) >> 8);
  }
  std::vector<std::uint8_t> out(plain.size());
  ulmo::ScrambleAudio(kKey, plain.data(), out.data(), plain.size());
  return out;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

void MicrophoneLatency(int clicks) {
  auto devices = std::make_shared<ulmo::PulseAudioDevices>();
  if (!ulmo::EnsureLoopbackDevice(*devices)) {
    std::printf("microphone latency: skipped (no PulseAudio server)\n");
    return;
  }
  auto loopback = ulmo::FindLoopbackDevice(*devices);
  ulmo::MicrophoneModule module(devices);
  module.SetEncryptKey(kKey);
  const std::uint8_t on = 1;
  module.ProcessAudioInputCommand(803, &on, 1);
  auto recording = devices->OpenRecording(loopback->sourceName, 48000, 1);
  if (!recording) {
    std::printf("microphone latency: skipped (cannot record ULMO Hub Mic)\n");
    return;
  }

  const auto silence = Payload(0);
  const auto click = Payload(30000);
  std::atomic<bool> run{true};
  std::atomic<int> clicksHeard{0};
  std::vector<Clock::time_point> heard;
  std::thread reader([&] {
    bool inClick = false;
    while (run) {
      auto part = recording->Read(2ms);
      const auto now = Clock::now();
      for (float v : part) {
        const bool loud = std::fabs(v) > 0.5f;
        if (loud && !inClick) heard.push_back(now);
        inClick = loud;
      }
      clicksHeard = static_cast<int>(heard.size());
    }
  });

  // Silence until the device plays the present (a device left alone may lag for up to two seconds
  // at first), then a click every 200 ms.
  std::vector<Clock::time_point> sent;
  std::vector<std::size_t> depth;
  auto due = Clock::now();
  const int warmUp = 300;
  for (int i = 0; i < warmUp + clicks * 20; ++i) {
    const bool isClick = i >= warmUp && (i - warmUp) % 20 == 0;
    if (i >= warmUp) depth.push_back(module.QueuedBuffers());
    const auto& payload = isClick ? click : silence;
    if (isClick) sent.push_back(Clock::now());
    module.ProcessAudioInputCommand(801, payload.data(), static_cast<std::int32_t>(payload.size()));
    due += 10ms;
    std::this_thread::sleep_until(due);
  }
  std::this_thread::sleep_for(500ms);
  run = false;
  reader.join();

  // Each click heard belongs to the last one sent before it (clicks are 200 ms apart; a click the
  // module dropped as late is simply not heard).
  std::vector<double> latencies;
  for (auto when : heard) {
    auto after = std::upper_bound(sent.begin(), sent.end(), when);
    if (after == sent.begin()) continue;
    latencies.push_back(std::chrono::duration<double, std::milli>(when - *(after - 1)).count());
  }
  double mean = 0;
  std::size_t deepest = 0;
  for (auto d : depth) {
    mean += static_cast<double>(d);
    deepest = std::max(deepest, d);
  }
  mean /= static_cast<double>(std::max<std::size_t>(depth.size(), 1));
  std::printf("microphone latency (801 -> readable from ULMO Hub Mic), %zu of %zu clicks heard: median %.1f ms, "
              "p99 %.1f ms\n",
              latencies.size(), sent.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99));
  std::printf("microphone queue depth at 100 payloads/s of 10 ms: mean %.2f, max %zu buffers\n", mean, deepest);
}

// Counts what would go to the headset and drops it.
class NullHost : public ulmo::DeskHost {
 public:
  void SendModuleData(std::int32_t, std::int32_t, const std::uint8_t*, std::int32_t) override {}
  void SendToHeadset(std::int32_t, std::int32_t, const std::uint8_t*, std::int32_t length) override {
    bytes += static_cast<std::size_t>(length);
  }
  bool IsClientConnected() const override { return true; }
  ulmo::ClientStatus& Status() override { return status; }
  ulmo::AudioCryption& AudioScrambler() override { return audio; }
  ulmo::InputCryption& InputScrambler() override { return input; }
  const std::string& AppVersion() const override { return version; }
  std::size_t bytes = 0;
  ulmo::ClientStatus status;
  ulmo::AudioCryption audio;
  ulmo::InputCryption input;
  std::string version = "bench";
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ComputerSoundCpu() {
  NullHost host;
  host.audio.SetKey(kKey);
  ulmo::ComputerAudioSender sender(&host, std::make_shared<ulmo::FakeAudioDevices>(), nullptr);
  std::vector<float> left(480), right(480);
  for (int i = 0; i < 480; ++i) {
    left[i] = static_cast<float>(0.5 * std::sin(i * 0.05));
    right[i] = -left[i];
  }
  const float* planes[2] = {left.data(), right.data()};
  const ulmo::CapturedAudioBuffer buffer{48000, 2, 480, planes, false};
  const int seconds = 300;
  const double start = CpuSeconds();
  for (int i = 0; i < seconds * 100; ++i) sender.ConvertAudioBuffer(buffer);
  const double used = CpuSeconds() - start;
  std::printf("computer sound: %.1f us CPU per second sent (48 kHz stereo, 10 ms buffers; %zu bytes sent)\n",
              used / seconds * 1e6, host.bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int clicks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  ComputerSoundCpu();
  MicrophoneLatency(clicks);
  return 0;
}
