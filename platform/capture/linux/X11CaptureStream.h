#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/capture/CaptureSource.h"
#include "platform/capture/linux/X11CaptureSystem.h"

namespace ulmo {

class PulseAudioRecorder;

// One capture stream of X11CaptureSystem: a grab thread paced by the frame interval and, while the
// configuration asks for sound, a PulseAudio recorder.
class X11CaptureStream final : public CaptureStream {
 public:
  X11CaptureStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
                   CaptureStreamDelegate* delegate, std::shared_ptr<X11CaptureSystem::Shared> shared);
  ~X11CaptureStream() override;

  std::optional<std::string> AddStreamOutput(StreamOutputType type, const std::string& queueLabel) override;
  void StartCapture() override;
  std::optional<std::string> StopCapture() override;
  std::optional<std::string> UpdateConfiguration(const StreamConfiguration& configuration) override;

 private:
  void GrabLoop();
  void UpdateAudio(bool wanted);

  const std::string m_displayName;
  const ContentFilter m_filter;
  CaptureStreamDelegate* const m_delegate;
  const std::shared_ptr<X11CaptureSystem::Shared> m_shared;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  StreamConfiguration m_configuration;  // guarded by m_mutex
  std::string m_screenLabel, m_audioLabel;
  bool m_hasScreen = false, m_hasAudio = false;
  bool m_started = false, m_stopping = false;
  std::thread m_thread;

  std::mutex m_audioMutex;  // serialises starting and stopping the recorder
  std::unique_ptr<PulseAudioRecorder> m_recorder;
};

}  // namespace ulmo
