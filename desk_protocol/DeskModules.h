#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ulmo {

class AudioCryption;
class ClientStatus;
class InputCryption;

// What the streaming modules may ask of the desk channel's host. Every pointer a module receives
// here is valid only during the call.
class DeskHost {
 public:
  virtual ~DeskHost() = default;
  // Replies (1000-1999) go to the headset unless paused; commands and records for another module
  // are handed to that module in process.
  virtual void SendModuleData(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                              std::int32_t length) = 0;
  // Straight onto the desk channel (encoded video, computer audio), unless paused or no channel.
  virtual void SendToHeadset(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                             std::int32_t length) = 0;
  // The desk channel's last reported connection state.
  virtual bool IsClientConnected() const = 0;
  virtual ClientStatus& Status() = 0;
  // The scramblers keyed by the host's last key block: modules use these, never a process-wide one.
  virtual AudioCryption& AudioScrambler() = 0;
  virtual InputCryption& InputScrambler() = 0;
  // The application's version, as the host reports it to the headset.
  virtual const std::string& AppVersion() const = 0;
  // True while the desk channel's send queue is backed up: video senders drop whole frames
  // before encoding instead of queueing them behind a slow link.
  virtual bool IsSendCongested() const { return false; }
};

// The capture module (display capture, virtual displays, the computer's sound).
class CaptureProtocol {
 public:
  virtual ~CaptureProtocol() = default;
  // Capture commands (100-199) and audio commands (800-899 but 801 and 803).
  virtual void ProcessMessage(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                              std::int32_t length) = 0;
  // Display events (300-399 but 301).
  virtual void ProcessIddEvent(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length) = 0;
  virtual void ReleaseAllCaptures() = 0;
  virtual void OnClientStatusChanged(std::int32_t status) = 0;
};

// The input module (injection of the headset's input, the local pointer and cursor lock).
class InputProtocol {
 public:
  virtual ~InputProtocol() = default;
  // Runs on the main queue.
  virtual void StartInputHelper() = 0;
  virtual void ProcessInputEvent(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                                 std::int32_t length) = 0;
  virtual void SetClientStatus(std::int32_t status) = 0;
  // The input helper's cursor unlock.
  virtual void UnlockCursor() = 0;
};

// The headset's microphone played into the loop-back device.
class MicrophoneProtocol {
 public:
  virtual ~MicrophoneProtocol() = default;
  // 801 (audio) and 803 (on/off).
  virtual void ProcessAudioInputCommand(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length) = 0;
  virtual void SetEncryptKey(std::uint64_t audioKey) = 0;
  // Drops the audio engine and its player, then makes the default input device of the module's
  // creation the default again.
  virtual void ReleaseEngineAndRestoreInput() = 0;
};

// The video encoders.
class EncoderProtocol {
 public:
  virtual ~EncoderProtocol() = default;
  // Encoder commands (200) from the headset or a module.
  virtual void ProcessClientMessage(const std::uint8_t* bytes, std::int32_t length) = 0;
  // Frame records (201), only ever from the capture module in this process.
  virtual void ProcessCaptureModuleMessage(const std::uint8_t* bytes, std::int32_t length) = 0;
  virtual void StopAllEncoders() = 0;
  // m_connectInx += 1 on every connect report of the desk channel.
  virtual void AddConnectIndex() = 0;
  virtual void SetEncryptKey(std::uint64_t videoKey) = 0;
};

// How the host makes its modules. An empty factory leaves that module absent, and its messages
// are dropped as for a module that does not exist yet.
struct DeskModuleFactories {
  std::function<std::shared_ptr<CaptureProtocol>(DeskHost&)> capture;
  std::function<std::shared_ptr<InputProtocol>(DeskHost&)> input;
  std::function<std::shared_ptr<MicrophoneProtocol>()> microphone;
  std::function<std::shared_ptr<EncoderProtocol>(DeskHost&)> encoder;
};

}  // namespace ulmo
