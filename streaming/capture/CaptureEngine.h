#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/capture/CaptureSource.h"
#include "streaming/capture/AudioPCMBuffer.h"
#include "streaming/capture/CaptureEngineStreamOutput.h"
#include "streaming/capture/FrameStream.h"

namespace ulmo {

// Runs one capture stream for one display capture: complete frames go into a frame stream that
// the capture's frame loop takes, audio buffers to the audio handler.
class CaptureEngine {
 public:
  using AudioHandler = std::function<void(const AudioPCMBuffer&)>;
  static constexpr const char* kVideoQueueLabel = "com.ulmohub.videosamplebufferqueue";
  static constexpr const char* kAudioQueueLabel = "com.ulmohub.audiosamplebufferqueue";

  explicit CaptureEngine(CaptureSystem& system) : m_system(system) {}
  ~CaptureEngine();
  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  // Read at every audio buffer; none discards the buffers.
  void SetTransmitAudioHandler(AudioHandler handler);

  // Sets a new stream up at once and returns its frames; when an output cannot be added the
  // returned stream has already ended with that error.
  std::shared_ptr<FrameStream> StartCapture(const StreamConfiguration& configuration, const ContentFilter& filter);
  // Returns once the platform has stopped the stream; its frame stream then ends.
  void StopCapture();
  void UpdateConfiguration(const StreamConfiguration& configuration);

 private:
  // The stream and its output; the stream goes first, so it never calls an output that is gone.
  struct Session {
    std::shared_ptr<CaptureEngineStreamOutput> streamOutput;
    std::unique_ptr<CaptureStream> stream;
    ~Session() { stream.reset(); }
  };

  CaptureSystem& m_system;
  std::mutex m_mutex;
  std::shared_ptr<Session> m_session;            // guarded by m_mutex
  std::shared_ptr<FrameStream> m_continuation;  // guarded by m_mutex
  std::shared_ptr<const AudioHandler> m_TransmitAudioHandler;  // guarded by m_mutex
};

}  // namespace ulmo
