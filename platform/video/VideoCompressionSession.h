#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>


namespace ulmo {

// A picture of 32-bit BGRA rows (blue, green, red, alpha in memory order).
struct BgraPicture {
  const std::uint8_t* base = nullptr;
  std::size_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

// Whatever the caller wants back with a frame's output (the frame's own header, for instance).
class FrameReference {
 public:
  virtual ~FrameReference() = default;
};

// One encoded frame as the session hands it out. The bytes are H.264 in start-code form (3- or
// 4-byte start codes, as the encoder writes them) and are valid only during the output call.
struct EncodedVideoFrame {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool keyFrame = false;
  std::int64_t presentationTime = 0;
};

struct VideoSessionSettings {
  int width = 0;
  int height = 0;
  // The rate frames come at, as a fraction (60/1; 1000/33 for a 33 ms beat): the rate control
  // gives each frame rate / frame rate bits, so the stream carries the target at this rate.
  int frameRateNum = 60;
  int frameRateDen = 1;
  std::int64_t averageBitRate = 30'000'000;
  // At most this many bytes within any window of dataRateLimitSeconds.
  std::int64_t dataRateLimitBytes = 4'500'000;
  double dataRateLimitSeconds = 1.0;
  // Encoder threads; 0: chosen from the picture size and the cores the process may use.
  int sliceThreads = 0;
};

// Called on the session's own thread, once per encoded frame, in submission order.
using VideoOutputCallback = std::function<void(const EncodedVideoFrame& frame, std::unique_ptr<FrameReference> ref)>;

// A real-time H.264 Baseline compression session of one fixed size. Frames of another size are
// scaled to it.
class VideoCompressionSession {
 public:
  enum class Submit { Accepted, Busy, Invalid };

  virtual ~VideoCompressionSession() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Takes the picture's pixels before returning (the caller may release or rewrite the picture at
  // once); the frame is encoded on the session's thread. Busy when the frames already waiting
  // reach the session's bound: nothing was done with the picture then.
  // Presentation times count frames at the session's frame rate and must grow.
  virtual Submit EncodeFrame(const BgraPicture& picture, std::int64_t presentationTime, bool forceKeyFrame,
                             std::unique_ptr<FrameReference> ref) = 0;
  // Status 0 on success; take effect from the next frame encoded, which may be a key frame (a
  // changed rate restarts the encoder).
  virtual int SetAverageBitRate(std::int64_t bitsPerSecond) = 0;
  virtual int SetDataRateLimits(std::int64_t bytes, double seconds) = 0;
  // 0 the sequence parameter set, 1 the picture parameter set, as last written by the encoder.
  // Status 0 on success.
  virtual int GetH264ParameterSet(std::size_t index, std::vector<std::uint8_t>& out) const = 0;
  // Drops the frames still waiting and stops the session's thread; no output call runs once this
  // returns. Idempotent. Must not be called from the output callback.
  virtual void Invalidate() = 0;
};

// Makes a session; status 0 and the session, or a non-zero status and none.
struct VideoSessionResult {
  int status = 0;
  std::unique_ptr<VideoCompressionSession> session;
};
using VideoSessionFactory = std::function<VideoSessionResult(const VideoSessionSettings&, VideoOutputCallback)>;

}  // namespace ulmo
