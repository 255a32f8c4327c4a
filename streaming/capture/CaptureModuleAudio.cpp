// The capture module's share of the computer's sound. The capture that carries the sound (the
// first one after a connection) hands every buffer to ConvertAudioBuffer on its audio thread; the
// conversion, the sending, SetHeadsetAudio and the audio commands are the computer-sound sender's.
#include "streaming/capture/CKXModCaptureImpl.h"

namespace ulmo {

namespace {

// The sender switches the sound of the capture that carries it.
class DesktopSoundCapture final : public SoundCapture {
 public:
  explicit DesktopSoundCapture(std::shared_ptr<DesktopCapture> capture) : m_capture(std::move(capture)) {}
  void SetCaptureAudio(bool enable) override { m_capture->SetCaptureAudio(enable); }

 private:
  std::shared_ptr<DesktopCapture> m_capture;
};

}  // namespace

std::unique_ptr<ComputerAudioSender> CKXModCaptureImpl::MakeComputerAudio() {
  return std::make_unique<ComputerAudioSender>(
      m_host, m_deps.audioDevices, [this](const std::string& source) { m_deps.capture.SetAudioSourceName(source); },
      m_deps.outputMuteRecord);
}

void CKXModCaptureImpl::ConvertAudioBuffer(const AudioPCMBuffer& buffer) {
  m_computerAudio->ConvertAudioBuffer(
      {buffer.sampleRate, buffer.channelCount, buffer.frameLength, buffer.floatChannelData, false});
}

void CKXModCaptureImpl::SetHeadsetAudio(std::int32_t enable) {
  std::shared_ptr<DesktopCapture> capture;
  {
    std::lock_guard lock(m_mutex);
    capture = m_audioCapturer;
  }
  m_computerAudio->AttachCapture(capture ? std::make_shared<DesktopSoundCapture>(capture) : nullptr);
  m_computerAudio->SetHeadsetAudio(enable);
}

void CKXModCaptureImpl::ProcessAudioCommand(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length) {
  m_computerAudio->ProcessAudioCommand(dataType, bytes, length);
  m_isEnableHeadsetAudio = m_computerAudio->IsEnableHeadsetAudio();
}

}  // namespace ulmo
