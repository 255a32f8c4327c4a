#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_input/ComputerAudioSender.h"
#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "platform/audio/AudioDevices.h"

namespace ulmo::testing {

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
  // Set by the sender's source callback before the capture starts.
  std::string source;

 private:
  void Run() {
    auto recording = m_devices.OpenRecording(source, 48000, 2);
    if (!recording) return;
    std::vector<float> pending;
    std::vector<float> left(480), right(480);
    const float* planes[2] = {left.data(), right.data()};
    while (m_run) {
      auto part = recording->Read(std::chrono::milliseconds(20));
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

// The capture module's share of the sound over a recording host: the sender, and the capture that
// carries the sound recording whatever source the sender names.
struct SoundToHeadset {
  SoundToHeadset(const std::shared_ptr<AudioDevices>& devices, std::uint64_t key)
      : capture(std::make_shared<RecordingSoundCapture>(*devices, senderRef)),
        sender(&host, devices, [this](const std::string& s) { capture->source = s; }) {
    host.audio.SetKey(key);
    senderRef = &sender;
  }
  // The capture's thread hands buffers to the sender: it ends first.
  ~SoundToHeadset() { capture->Stop(); }

  RecordingDeskHost host;
  ComputerAudioSender* senderRef = nullptr;
  std::shared_ptr<RecordingSoundCapture> capture;
  ComputerAudioSender sender;
};

// Interleaved samples of the channel 1 packets of data type 7 from the given packet on, each
// descrambled with the key.
inline std::vector<std::int16_t> Received(const RecordingDeskHost& host, std::uint64_t key, std::size_t fromPacket = 0) {
  std::vector<std::int16_t> samples;
  auto packets = host.OfType(7);
  for (std::size_t p = fromPacket; p < packets.size(); ++p) {
    auto& packet = packets[p];
    if (packet.dataChannel != 1) continue;
    DescrambleAudio(static_cast<std::uint8_t>(key), packet.bytes.data(), packet.bytes.size());
    for (std::size_t i = 0; i + 1 < packet.bytes.size(); i += 2)
      samples.push_back(static_cast<std::int16_t>(packet.bytes[i] | packet.bytes[i + 1] << 8));
  }
  return samples;
}

// 10 ms of a 1 kHz tone at half scale as the headset sends it: 16-bit little-endian, scrambled.
inline std::vector<std::uint8_t> HeadsetTonePayload(std::uint8_t key, int index) {
  std::vector<std::uint8_t> plain;
  for (int i = 0; i < 480; ++i) {
    const int n = index * 480 + i;
    const auto s = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * M_PI * 1000.0 * n / 48000.0)));
    plain.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
    plain.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  std::vector<std::uint8_t> out(plain.size());
  ScrambleAudio(key, plain.data(), out.data(), plain.size());
  return out;
}

}  // namespace ulmo::testing
