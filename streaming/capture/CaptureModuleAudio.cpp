// The capture module's share of the computer's sound. The capture that carries the sound (the
// first one after a connection) hands every buffer to ConvertAudioBuffer on its audio thread; the
// sound work fills in the conversion and sending, SetHeadsetAudio and the audio commands here.
#include "streaming/capture/CKXModCaptureImpl.h"

namespace ulmo {

void CKXModCaptureImpl::ConvertAudioBuffer(const AudioPCMBuffer&) {}

void CKXModCaptureImpl::SetHeadsetAudio(std::int32_t) {}

void CKXModCaptureImpl::ProcessAudioCommand(std::int32_t, const std::uint8_t*, std::int32_t) {}

}  // namespace ulmo
