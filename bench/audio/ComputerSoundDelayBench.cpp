// How late the computer's sound reaches the headset. A player of a 440 Hz tone with a 20 ms, a 50 ms
// or the server's default buffer (kept full, as a player of a file does), started before the
// headset's 802 (so it is moved onto the private sink) or right after it. The program's own pieces
// carry it: the sender routes the sound and its capture records the private sink, and every
// type-7 packet is unscrambled as the headset would. Beside it a 10 ms recorder of the same sink's
// monitor shows the sound server's own delay.
//
// Per row: when the tone is first heard and how long it is still heard after its player stopped, at
// the monitor and at the headset, and the first sound again in a second run without the monitor
// recorder. Targets: the headset at most 100 ms after the monitor; a player started after 802 heard
// within 300 ms.
//
// Usage (inside scripts/test-env.sh): bench_sound_delay. Runs on the server of the environment,
// then on ULMO_TEST_PIPEWIRE_PULSE_SERVER when that is set.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio_input/ComputerAudioSender.h"
#include "bench/audio/SoundDelayParts.h"
#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "platform/capture/linux/PulseAudioRecorder.h"

namespace {

using namespace std::chrono_literals;
using ulmo::bench::Clock;
using ulmo::bench::Listener;
using ulmo::bench::TonePlayer;

constexpr std::uint8_t kKey = 0x5A;

// The headset's end: unscrambles type-7 sound and notes when each packet arrived.
class HeadsetEnd : public ulmo::testing::RecordingDeskHost {
 public:
  void SendToHeadset(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                     std::int32_t length) override {
    if (dataType != 7 || dataChannel != 1 || length <= 0) return;
    std::vector<std::uint8_t> plain(bytes, bytes + length);
    ulmo::DescrambleAudio(kKey, plain.data(), plain.size());
    std::vector<float> left;
    for (std::size_t i = 0; i + 3 < plain.size(); i += 4)
      left.push_back(static_cast<float>(static_cast<std::int16_t>(plain[i] | plain[i + 1] << 8)) / 32768.0f);
    heard.Add(left.data(), left.size(), 1);
  }
  Listener heard;
};

std::unique_ptr<ulmo::PulseAudioRecorder> Recorder(const std::string& source, Listener& into) {
  auto recorder = std::make_unique<ulmo::PulseAudioRecorder>(source, "bench-rec", [&into](const ulmo::AudioSample& s) {
    into.Add(s.planes[0], s.frameLength, 1);
  });
  std::string error;
  if (!recorder->Start(&error)) return nullptr;
  return recorder;
}

// The capture that carries the sound, as the display capture does: it records the source the
// sender names while the headset takes the sound.
class BenchCapture : public ulmo::SoundCapture {
 public:
  void SetCaptureAudio(bool enable) override {
    if (!enable) {
      recorder.reset();
      return;
    }
    recorder = std::make_unique<ulmo::PulseAudioRecorder>(source, "bench-sound", [this](const ulmo::AudioSample& s) {
      const ulmo::CapturedAudioBuffer buffer{s.sampleRate, s.channelCount, s.frameLength, s.planes, false};
      sender->ConvertAudioBuffer(buffer);
    });
    std::string error;
    if (!recorder->Start(&error)) std::fprintf(stderr, "capture: %s\n", error.c_str());
  }
  ulmo::ComputerAudioSender* sender = nullptr;
  std::string source;
  std::unique_ptr<ulmo::PulseAudioRecorder> recorder;
};

struct Result {
  std::optional<double> monitorEnd, headsetEnd, headsetFirst, monitorFirst;
};

std::optional<double> Seconds(std::optional<Clock::time_point> heard, std::optional<Clock::time_point> written) {
  if (!heard || !written) return std::nullopt;
  return std::chrono::duration<double>(*heard - *written).count();
}

Result Run(int bufferMs, bool before, bool withMonitor) {
  auto devices = std::make_shared<ulmo::PulseAudioDevices>();
  devices->SetDefaultSink("spk");
  devices->SetSinkMute("spk", false);
  HeadsetEnd headset;
  headset.audio.SetKey(kKey);
  auto capture = std::make_shared<BenchCapture>();
  Result result;
  {
    ulmo::ComputerAudioSender sender(&headset, devices, [&](const std::string& source) { capture->source = source; });
    capture->sender = &sender;
    sender.AttachCapture(capture);
    TonePlayer player(bufferMs);
    if (before && (!player.Start() || (std::this_thread::sleep_for(1500ms), false))) return result;
    const std::uint8_t on[4] = {1, 0, 0, 0};
    const auto notice = Clock::now();
    sender.ProcessAudioCommand(802, on, 4);
    Listener monitorHeard;
    std::unique_ptr<ulmo::PulseAudioRecorder> monitor;
    if (withMonitor) monitor = Recorder("ulmo_hub_headset.monitor", monitorHeard);
    if (!before) {
      std::this_thread::sleep_for(50ms);
      if (!player.Start()) return result;
    }
    std::this_thread::sleep_for(3s);
    player.Stop();
    std::this_thread::sleep_for(before ? 4500ms : 2500ms);
    result.headsetEnd = Seconds(headset.heard.LastLoud(), player.Stopped());
    if (monitor) result.monitorEnd = Seconds(monitorHeard.LastLoud(), player.Stopped());
    // A player already playing is heard from the notice on; one started after from its start.
    const auto from = before ? notice : *player.Started();
    result.headsetFirst = Seconds(headset.heard.FirstLoud(from), from);
    if (monitor) result.monitorFirst = Seconds(monitorHeard.FirstLoud(from), from);
    monitor.reset();
    const std::uint8_t off[4] = {0, 0, 0, 0};
    sender.ProcessAudioCommand(802, off, 4);
    sender.ReleaseCapture();
  }
  devices->SetSinkMute("spk", false);
  return result;
}

std::string Cell(std::optional<double> v) {
  if (!v) return "   —  ";
  char text[16];
  std::snprintf(text, sizeof text, "%6.3f", *v);
  return text;
}

void Table(const char* server) {
  std::printf("\n%s (s). first: the tone first heard after the 802 notice (player started before) or after the\n"
              "player's start (after). stop: the tone still heard after its player stopped. \"alone\": a second run\n"
              "without the monitor recorder, which lowers the sink's latency for everyone.\n", server);
  std::printf("%-15s %-6s | first: %-7s %-7s %-7s | stop: %-7s %-7s | target\n", "player", "start", "monitor", "headset",
              "alone", "monitor", "headset");
  for (int buffer : {20, 50, 0}) {
    for (bool before : {true, false}) {
      const Result with = Run(buffer, before, true);
      const Result alone = Run(buffer, before, false);
      auto within = [](std::optional<double> headset, std::optional<double> monitor) {
        return headset && monitor && *headset - *monitor <= 0.100;
      };
      const bool met = within(with.headsetFirst, with.monitorFirst) && within(with.headsetEnd, with.monitorEnd) &&
                       (before || (alone.headsetFirst && *alone.headsetFirst <= 0.300));
      const std::string name = buffer ? std::to_string(buffer) + " ms buffer" : "default buffer";
      std::printf("%-15s %-6s |        %s  %s  %s |       %s  %s | headset <= monitor + 0.100%s: %s\n", name.c_str(),
                  before ? "before" : "after", Cell(with.monitorFirst).c_str(), Cell(with.headsetFirst).c_str(),
                  Cell(alone.headsetFirst).c_str(), Cell(with.monitorEnd).c_str(), Cell(with.headsetEnd).c_str(),
                  before ? "" : ", alone <= 0.300", met ? "met" : "MISSED");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main() {
  if (std::getenv("ULMO_TEST_PULSE") == nullptr && std::getenv("PULSE_SERVER") == nullptr) {
    std::printf("computer sound delay: skipped (run inside scripts/test-env.sh)\n");
    return 0;
  }
  Table("PulseAudio");
  if (const char* pipewire = std::getenv("ULMO_TEST_PIPEWIRE_PULSE_SERVER"); pipewire && *pipewire) {
    setenv("PULSE_SERVER", pipewire, 1);
    Table("PipeWire");
  }
  return 0;
}
