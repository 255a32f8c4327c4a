/*
 * Runs one platform capture stream at a time and hands its complete frames to the frame stream
 * returned by StartCapture. Audio buffers go to whichever handler is set at the moment each buffer
 * arrives. Each method copies the shared session, continuation or handler under the mutex and then
 * works on the copy outside it, so platform calls never run with the lock held.
 */
#include "streaming/capture/CaptureEngine.h"

#include "foundation/log/Log.h"

namespace ulmo {

// The session is taken out under the lock but stopped outside it, so a delivery thread that
// briefly takes the mutex cannot block teardown.
CaptureEngine::~CaptureEngine() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(m_mutex);
    session = std::move(m_session);
  }
  if (session && session->stream) session->stream->StopCapture();
}

void CaptureEngine::SetTransmitAudioHandler(AudioHandler handler) {
  // Held as a shared pointer to a const function, so a buffer call already holding the old handler
  // keeps it alive while a new one replaces it.
  auto shared = handler ? std::make_shared<const AudioHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(m_mutex);
  m_TransmitAudioHandler = std::move(shared);
}

std::shared_ptr<FrameStream> CaptureEngine::StartCapture(const StreamConfiguration& configuration,
                                                         const ContentFilter& filter) {
  auto frames = std::make_shared<FrameStream>();
  auto session = std::make_shared<Session>();
  session->streamOutput = std::make_shared<CaptureEngineStreamOutput>(frames);
  session->streamOutput->TransmitCapturedData = [frames](CapturedData data) { frames->Yield(std::move(data)); };
  session->streamOutput->pcmBufferHandler = [this](const AudioPCMBuffer& buffer) {
    std::shared_ptr<const AudioHandler> handler;
    {
      std::lock_guard lock(m_mutex);
      handler = m_TransmitAudioHandler;
    }
    if (handler) (*handler)(buffer);
  };
  session->stream = m_system.MakeStream(filter, configuration, session->streamOutput.get());

  std::shared_ptr<Session> previous;
  {
    std::lock_guard lock(m_mutex);
    // The new session replaces any earlier one even when its stream could not be made, and its
    // frame stream becomes the one StopCapture ends.
    previous = std::exchange(m_session, session);
    m_continuation = frames;
  }
  // Destroying the earlier Session resets its stream before its output.
  previous.reset();  // a stream that was stopped before goes now, outside the lock

  if (!session->stream) {
    frames->FinishWithError("The capture stream could not be made");
    return frames;
  }
  // Screen is added before audio; the first failure ends the frames and the stream is never
  // started.
  for (auto [type, label] : {std::pair{StreamOutputType::screen, kVideoQueueLabel},
                             std::pair{StreamOutputType::audio, kAudioQueueLabel}}) {
    if (auto error = session->stream->AddStreamOutput(type, label)) {
      frames->FinishWithError(*error);
      return frames;
    }
  }
  session->stream->StartCapture();
  return frames;
}

void CaptureEngine::StopCapture() {
  std::shared_ptr<Session> session;
  std::shared_ptr<FrameStream> continuation;
  {
    std::lock_guard lock(m_mutex);
    session = m_session;
    continuation = m_continuation;
  }
  // StopCapture leaves the session in place. A stop error ends the frames with that error;
  // otherwise they finish normally.
  if (session && session->stream) {
    auto error = session->stream->StopCapture();
    if (!continuation) return;
    if (error)
      continuation->FinishWithError(*error);
    else
      continuation->Finish();
    return;
  }
  // Without a stream, an existing frame stream is still finished, so its reader does not wait
  // forever.
  if (continuation) continuation->Finish();
}

void CaptureEngine::UpdateConfiguration(const StreamConfiguration& configuration) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(m_mutex);
    session = m_session;
  }
  // A failed update is only logged; the stream keeps running with its old configuration.
  if (!session || !session->stream) return;
  if (auto error = session->stream->UpdateConfiguration(configuration))
    WriteUlmoDeskLog(LogLevel::error, "Failed to update the stream session config: " + *error, "CaptureEngine");
}

}  // namespace ulmo
