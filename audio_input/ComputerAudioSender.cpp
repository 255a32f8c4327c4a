/*
 * Carries the computer's sound to the headset. A headset command switches the feature on or off,
 * and each captured float buffer is converted to 16-bit samples, scrambled and sent. Switching on
 * sends a notice, routes the sound, reports the source to record, starts recording and mutes the
 * real output; switching off reverses those steps. The capture is held under m_mutex and may be
 * attached after the command, so the stored value waits. Conversion fixes its format at the first
 * buffer, under its own lock.
 */
#include "audio_input/ComputerAudioSender.h"

#include <cmath>
#include <utility>

#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/Console.h"
#include "desk_protocol/WireBytes.h"
#include "foundation/log/Log.h"

namespace ulmo {

namespace {

constexpr const char* kTag = "CaptureModule";

std::int16_t ToInt16(float sample) {
  // Full scale 1.0 is 32768, clipped to what 16 bits hold.
  const double scaled = std::nearbyint(static_cast<double>(sample) * 32768.0);
  if (!(scaled > -32768.0)) return -32768;  // also NaN
  // Example: 0.5 gives 16384; 1.0 gives 32768, one past the top, and is clipped to 32767; -1.0
  // gives exactly -32768 through the line above.
  if (scaled > 32767.0) return 32767;
  return static_cast<std::int16_t>(scaled);
}

}  // namespace

// m_route reads m_devices, which is declared and so initialized before it, not the moved-from
// parameter. The output ID is known only with a route, and without devices neither a route nor a
// mute exists.
ComputerAudioSender::ComputerAudioSender(DeskHost* host, std::shared_ptr<AudioDevices> devices,
                                         std::function<void(const std::string&)> onAudioSource,
                                         std::filesystem::path muteRecord)
    : m_host(host),
      m_devices(std::move(devices)),
      m_onAudioSource(std::move(onAudioSource)),
      m_route(m_devices ? std::make_unique<HeadsetAudioRoute>(m_devices) : nullptr),
      m_audioDeviceID(m_route ? m_route->RealOutput() : std::nullopt),
      m_outputMute(m_devices ? std::make_unique<OutputMute>(m_devices, std::move(muteRecord)) : nullptr) {}

ComputerAudioSender::~ComputerAudioSender() { ReleaseCapture(); }

std::shared_ptr<SoundCapture> ComputerAudioSender::AudioCapturer() const {
  std::lock_guard lock(m_mutex);
  return m_audioCapturer;
}

void ComputerAudioSender::ProcessAudioCommand(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length) {
  if (dataType != kHeadsetAudioCommand) {
    WriteUlmoDeskLog(LogLevel::warning, "Unknown audio cmd type " + std::to_string(dataType), kTag);
    return;
  }
  // The value is the first four bytes read as an int32; longer payloads are accepted and the rest
  // is ignored.
  if (bytes == nullptr || length < 4) {
    WriteUlmoDeskLog(LogLevel::warning, "Audio command 802 of " + std::to_string(length) + " bytes ignored", kTag);
    return;
  }
  const std::int32_t value = wire::ReadInt32(bytes);
  m_isEnableHeadsetAudio.store(value);
  // Without a capture the value waits for the first one.
  if (AudioCapturer()) SetHeadsetAudio(value);
  PrintLine("audio data type " + std::to_string(dataType) + ", length " + std::to_string(length) + " " +
            std::to_string(value));
}

// Any value other than 1 counts as off. The notice goes to the headset whether or not a capture
// exists, while routing and recording need one.
void ComputerAudioSender::SetHeadsetAudio(std::int32_t value) {
  if (m_host != nullptr) {
    std::uint8_t notice[4];
    wire::WriteInt32(notice, value);
    m_host->SendToHeadset(kAudioDataType, 0, notice, 4);
  }
  if (auto capture = AudioCapturer()) {
    if (value == 1) {
      // Programs play into the private sink before recording starts, so nothing is lost.
      if (auto source = m_route ? m_route->Engage() : std::nullopt) {
        if (m_onAudioSource) m_onAudioSource(*source);
      } else if (m_route) {
        WriteUlmoDeskLog(LogLevel::error, "Cannot route the computer's sound to the headset", kTag);
      }
      capture->SetCaptureAudio(true);
    } else {
      // Off runs in reverse of on: recording stops before the route is released.
      capture->SetCaptureAudio(false);
      if (m_route) m_route->Release();
    }
  }
  if (value == 1) {
    m_isUpdateUserSetting.store(false);
    // The real output is muted even without a capture, but only when its ID was known at
    // construction.
    if (m_audioDeviceID && m_outputMute) m_outputMute->Mute(*m_audioDeviceID);
  } else {
    // The computer's streams are back on the real output: it must be heard again.
    GiveBackOutputMute();
  }
}

void ComputerAudioSender::GiveBackOutputMute() {
  if (!m_outputMute) return;
  // Read before GiveBack so the log can name the output; with no name the message shows an empty
  // string.
  const auto sink = m_outputMute->Held();
  if (m_outputMute->GiveBack() == OutputMute::GiveBackResult::leftAlone) {
    WriteUlmoDeskLog(LogLevel::info,
                     "The output " + sink.value_or("") + " was muted or unmuted by someone else meanwhile; left as it is",
                     kTag);
  }
}

void ComputerAudioSender::AttachCapture(std::shared_ptr<SoundCapture> capture) {
  std::lock_guard lock(m_mutex);
  m_audioCapturer = std::move(capture);
}

void ComputerAudioSender::ReleaseCapture() {
  {
    std::lock_guard lock(m_mutex);
    m_audioCapturer.reset();
  }
  if (m_route) m_route->Release();
  GiveBackOutputMute();
}

void ComputerAudioSender::ConvertAudioBuffer(const CapturedAudioBuffer& buffer) {
  if (buffer.interleaved) return;
  // A buffer is dropped whole if it has no channels, no planes, a non-positive or NaN sample rate,
  // or any null plane.
  if (buffer.channelCount == 0 || buffer.floatChannelData == nullptr || !(buffer.sampleRate > 0)) return;
  for (std::uint32_t c = 0; c < buffer.channelCount; ++c) {
    if (buffer.floatChannelData[c] == nullptr) return;
  }
  bool changed = false;
  {
    std::lock_guard lock(m_convertMutex);
    if (!m_outputInt16Format) m_outputInt16Format = OutputFormat{buffer.sampleRate, buffer.channelCount};
    // The output format is the first buffer's for good: a buffer in another is dropped, not misread.
    if (m_outputInt16Format->sampleRate != buffer.sampleRate ||
        m_outputInt16Format->channelCount != buffer.channelCount) {
      // std::exchange returns the old flag, so only the first mismatched buffer after a matching
      // one is logged. Later ones return silently until a matching buffer resets the flag.
      changed = !std::exchange(m_formatChangeLogged, true);
      if (!changed) return;
    } else {
      m_formatChangeLogged = false;
    }
  }
  if (changed) {
    WriteUlmoDeskLog(LogLevel::warning, "Captured audio changed format, buffers dropped", kTag);
    return;
  }
  const std::size_t channels = buffer.channelCount;
  // Two bytes per sample: 512 frames of 2 channels need 512 * 2 * 2 = 2048 bytes.
  const std::size_t n = static_cast<std::size_t>(buffer.frameLength) * channels * 2;
  thread_local std::vector<std::uint8_t> converted;
  if (converted.size() < n) converted.resize(n);
  for (std::size_t frame = 0; frame < buffer.frameLength; ++frame) {
    for (std::size_t c = 0; c < channels; ++c) {
      const auto s = static_cast<std::uint16_t>(ToInt16(buffer.floatChannelData[c][frame]));
      std::uint8_t* out = converted.data() + 2 * (frame * channels + c);
      // Samples are interleaved little-endian, low byte first: 16384 is 0x4000 and goes out as 00
      // 40.
      out[0] = static_cast<std::uint8_t>(s & 0xFF);
      out[1] = static_cast<std::uint8_t>(s >> 8);
    }
  }
  EncryptAndSendAudio(converted.data(), n);
}

void ComputerAudioSender::EncryptAndSendAudio(const std::uint8_t* samples, std::size_t length) {
  const std::size_t half = length / 2;
  if (half == 0 || m_host == nullptr) return;
  thread_local std::vector<std::uint8_t> scrambled;
  if (scrambled.size() < half) scrambled.resize(half);
  // Each half is scrambled by a call of its own, as the headset undoes them.
  for (std::size_t offset : {std::size_t{0}, half}) {
    // A half that fails to scramble is skipped, while the other half can still be sent.
    if (!m_host->AudioScrambler().Encrypt(samples + offset, half, scrambled.data())) continue;
    m_host->SendToHeadset(kAudioDataType, 1, scrambled.data(), static_cast<std::int32_t>(half));
  }
}

}  // namespace ulmo
