#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/capture/CaptureSource.h"
#include "streaming/capture/AudioPCMBuffer.h"
#include "streaming/capture/CapturedData.h"
#include "streaming/capture/FrameStream.h"

namespace ulmo {

// The capture stream's output and delegate: lets through complete frames with a surface, numbers
// them, and wraps audio samples as PCM buffers. Made only together with a frame stream.
class CaptureEngineStreamOutput final : public CaptureStreamDelegate {
 public:
  explicit CaptureEngineStreamOutput(std::shared_ptr<FrameStream> continuation)
      : continuation(std::move(continuation)) {}

  void DidOutputSample(StreamOutputType type, ScreenSample* screen, const AudioSample* audio) override;
  void DidStopWithError(const std::string& error) override;

  // The surface of a complete frame, or none for any other sample.
  static SurfaceRef CreateFrameSurface(ScreenSample& sample);
  // The sample as a PCM buffer over the same memory, or none when it cannot be read as one.
  static std::optional<AudioPCMBuffer> CreatePCMBuffer(const AudioSample& sample);

  // Set once by the engine before the stream starts; called on the delivering threads.
  std::function<void(CapturedData)> TransmitCapturedData;
  std::function<void(const AudioPCMBuffer&)> pcmBufferHandler;
  const std::shared_ptr<FrameStream> continuation;

 private:
  std::uint64_t m_frameIdx = 0;  // screen thread only
};

}  // namespace ulmo
