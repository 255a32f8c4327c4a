#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio_input/MicrophoneModule.h"
#include "desk_protocol/ChannelCryption.h"
#include "foundation/runtime/Clock.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/fake/FakeAudioDevices.h"
#include "tests/transport/LogCapture.h"

namespace ulmo::testing {

inline constexpr std::uint64_t kAudioKey = 0x1234'5678'9ABC'DE5Aull;  // the low byte 0x5A is what counts

// 16-bit little-endian samples of the given values.
inline std::vector<std::uint8_t> Pcm(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes;
  for (std::int16_t s : samples) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return bytes;
}

inline std::vector<std::uint8_t> Scrambled(const std::vector<std::uint8_t>& plain, std::uint64_t key = kAudioKey) {
  std::vector<std::uint8_t> out(plain.size());
  ScrambleAudio(static_cast<std::uint8_t>(key & 0xFF), plain.data(), out.data(), plain.size());
  return out;
}

// A module on a fake audio server that has "ULMO Hub Mic" loaded and "mic" as the default input,
// driven by a manual clock.
class MicrophoneFixture : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    devices = std::make_shared<FakeAudioDevices>();
    if (withLoopback) {
      ASSERT_TRUE(EnsureLoopbackDevice(*devices));
    }
    devices->ClearCallLog();
    module = std::make_unique<MicrophoneModule>(devices, clock);
  }
  void TearDown() override {
    module.reset();
    LogCapture::TearDown();
  }

  void Send(std::int32_t type, const std::vector<std::uint8_t>& bytes) {
    module->ProcessAudioInputCommand(type, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  void Toggle(std::uint8_t value) { Send(803, {value}); }
  void Audio(const std::vector<std::int16_t>& samples) { Send(801, Scrambled(Pcm(samples))); }
  // A payload of `ms` milliseconds whose samples all hold `value`.
  void AudioOf(int ms, std::int16_t value) { Audio(std::vector<std::int16_t>(static_cast<std::size_t>(ms * 48), value)); }
  // Lets the given number of 8 ms ticks pass, one at a time.
  void Tick(int ticks = 1) {
    module->WaitIdle();
    for (int i = 0; i < ticks; ++i) {
      clock.Advance(MicrophoneModule::kTick);
      module->WaitIdle();
    }
  }
  std::shared_ptr<FakeAudioPlayback> LastPlayback() const {
    auto all = devices->Playbacks();
    return all.empty() ? nullptr : all.back();
  }
  std::string DefaultInput() const { return devices->DefaultSource().value_or(""); }

  bool withLoopback = true;
  ManualClock clock;
  std::shared_ptr<FakeAudioDevices> devices;
  std::unique_ptr<MicrophoneModule> module;
};

}  // namespace ulmo::testing
