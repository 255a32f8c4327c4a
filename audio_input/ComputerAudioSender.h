#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desk_protocol/DeskModules.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/HeadsetAudioRoute.h"
#include "platform/audio/OutputMute.h"

namespace ulmo {

// One buffer of the computer's sound as a capture hands it over: 32-bit float, one plane per channel.
// The planes are lent for the call.
struct CapturedAudioBuffer {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::uint32_t frameLength = 0;
  const float* const* floatChannelData = nullptr;
  // One plane holding every channel interleaved: not taken.
  bool interleaved = false;
};

// What the capture that carries the sound offers the sender.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
  // Switches recording of the computer's sound on the running capture on or off.
  virtual void SetCaptureAudio(bool enable) = 0;
};

// The capture module's share of the computer's sound: the headset's 802, the state notice on channel 0,
// the routing of the computer's sound while the headset takes it, and the conversion, scrambling and
// sending of every captured buffer as two data-type-7 packets on channel 1.
class ComputerAudioSender {
 public:
  static constexpr std::int32_t kHeadsetAudioCommand = 802;
  static constexpr std::int32_t kAudioDataType = 7;

  // `onAudioSource` learns the source the capture must record while the headset takes the sound.
  // Without audio devices the sound is sent as captured, neither routed nor muted. With a record
  // file, the real output's mute is noted there while held (see OutputMute).
  ComputerAudioSender(DeskHost* host, std::shared_ptr<AudioDevices> devices,
                      std::function<void(const std::string&)> onAudioSource, std::filesystem::path muteRecord = {});
  ~ComputerAudioSender();
  ComputerAudioSender(const ComputerAudioSender&) = delete;
  ComputerAudioSender& operator=(const ComputerAudioSender&) = delete;

  // Audio commands of 800-899 but 801 and 803, on the desk channel's processing queue.
  void ProcessAudioCommand(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length);
  void SetHeadsetAudio(std::int32_t value);
  // On the capture's audio thread, one buffer at a time.
  void ConvertAudioBuffer(const CapturedAudioBuffer& buffer);
  void EncryptAndSendAudio(const std::uint8_t* samples, std::size_t length);

  // The first capture of a connection carries the sound; the module then applies the stored value
  // with SetHeadsetAudio.
  void AttachCapture(std::shared_ptr<SoundCapture> capture);
  // At ReleaseAllCaptures (also on disconnect) and at quit: no capture carries sound any more, every
  // program plays on the computer's own output again and that output has its mute back.
  void ReleaseCapture();

  std::int32_t IsEnableHeadsetAudio() const { return m_isEnableHeadsetAudio.load(); }

 private:
  struct OutputFormat {
    double sampleRate;
    std::uint32_t channelCount;
  };
  std::shared_ptr<SoundCapture> AudioCapturer() const;
  void GiveBackOutputMute();

  DeskHost* const m_host;
  const std::shared_ptr<AudioDevices> m_devices;
  const std::function<void(const std::string&)> m_onAudioSource;
  std::unique_ptr<HeadsetAudioRoute> m_route;

  std::atomic<std::int32_t> m_isEnableHeadsetAudio{0};
  std::atomic<bool> m_isUpdateUserSetting{true};
  // The output whose mute is written: the computer's default output when this was made.
  std::optional<std::string> m_audioDeviceID;
  std::unique_ptr<OutputMute> m_outputMute;

  mutable std::mutex m_mutex;
  std::shared_ptr<SoundCapture> m_audioCapturer;

  // Set on the audio thread of the capture that carries the sound; a capture stopping may still deliver
  // its last buffer while the next one starts, hence the lock (never held while sending). The
  // converted samples and the scramble buffer are each audio thread's own, reused and only grown.
  std::mutex m_convertMutex;
  std::optional<OutputFormat> m_outputInt16Format;
  bool m_formatChangeLogged = false;
};

}  // namespace ulmo
