/*
 * Adapts platform stream callbacks into captured-frame records and PCM buffers. Screen samples
 * pass only when complete and carrying a surface, and each one gets the next frame index. Audio
 * samples are wrapped over the same memory when their format can be read as PCM.
 */
#include "streaming/capture/CaptureEngineStreamOutput.h"

#include <cstdlib>
#include <string>

#include "foundation/log/Log.h"

namespace ulmo {
namespace {
// More channels than any output device offers: such a format is refused.
constexpr std::uint32_t kMaxChannels = 64;
}  // namespace

SurfaceRef CaptureEngineStreamOutput::CreateFrameSurface(ScreenSample& sample) {
  // A missing status counts as incomplete. Only an exact match with the complete status passes.
  if (!sample.status || *sample.status != static_cast<std::int64_t>(CaptureFrameStatus::complete)) return {};
  // The surface is moved out, so the sample no longer holds it afterwards.
  return std::move(sample.surface);
}

std::optional<AudioPCMBuffer> CaptureEngineStreamOutput::CreatePCMBuffer(const AudioSample& sample) {
  // Written as !(rate > 0) so a NaN rate is refused as well. Channel counts from 1 to 64 pass: for
  // example, 2 passes and 65 is refused.
  if (!(sample.sampleRate > 0) || sample.channelCount == 0 || sample.channelCount > kMaxChannels ||
      sample.planes == nullptr) {
    return std::nullopt;
  }
  return AudioPCMBuffer{sample.sampleRate, sample.channelCount, sample.frameLength, sample.planes};
}

void CaptureEngineStreamOutput::DidOutputSample(StreamOutputType type, ScreenSample* screen, const AudioSample* audio) {
  switch (type) {
    case StreamOutputType::screen: {
      if (!screen || !screen->valid) return;
      SurfaceRef surface = CreateFrameSurface(*screen);
      if (!surface) return;
      // Only delivered frames take a number, so skipped samples leave no gaps: the indices run 0,
      // 1, 2 and so on.
      const std::uint64_t idx = m_frameIdx++;
      if (TransmitCapturedData) TransmitCapturedData(CapturedData{std::move(surface), idx});
      return;
    }
    case StreamOutputType::audio: {
      if (!audio || !audio->valid) return;
      auto buffer = CreatePCMBuffer(*audio);
      if (buffer && pcmBufferHandler) pcmBufferHandler(*buffer);
      return;
    }
  }
  // Only the two outputs above are ever added: anything else is a fault of this program.
  WriteUlmoDeskLog(LogLevel::error,
                   "Encountered unknown stream output type: " + std::to_string(static_cast<std::int32_t>(type)),
                   "CaptureEngine");
  std::abort();
}

void CaptureEngineStreamOutput::DidStopWithError(const std::string& error) {
  // The frame stream ends with the platform's error, so its reader sees why capture stopped.
  if (continuation) continuation->FinishWithError(error);
}

}  // namespace ulmo
