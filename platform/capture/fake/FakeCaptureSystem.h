/*
 * Test doubles for the capture facility: the system hands out streams that add themselves to its
 * live list and remove themselves when destroyed, so a test can reach the newest stream and count
 * live ones. Each stream records its outputs, labels, starts, stops and updates under its own
 * mutex, and reads its error answers from the system's script fields at call time. Samples reach
 * the delegate synchronously on whichever thread calls a Push method. The system must outlive
 * every stream it made, since a stream's destructor calls back into it.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/CaptureSource.h"

namespace ulmo::testing {

class FakeCaptureSystem;

// A stream the test drives: it delivers what the test pushes, on the test's thread.
class FakeCaptureStream final : public CaptureStream {
 public:
  FakeCaptureStream(FakeCaptureSystem& system, ContentFilter filter, StreamConfiguration configuration,
                    CaptureStreamDelegate* delegate);
  ~FakeCaptureStream() override;

  std::optional<std::string> AddStreamOutput(StreamOutputType type, const std::string& queueLabel) override;
  void StartCapture() override {
    std::lock_guard lock(m_mutex);
    started = true;
  }
  std::optional<std::string> StopCapture() override;
  std::optional<std::string> UpdateConfiguration(const StreamConfiguration& c) override;

  // --- driven by the test ---
  // Delivers a screen sample as the platform would (dropped when no screen output was added).
  void PushScreen(ScreenSample sample) {
    // The delegate gets a pointer to this by-value copy, valid only for the duration of the call.
    if (HasOutput(StreamOutputType::screen)) delegate->DidOutputSample(StreamOutputType::screen, &sample, nullptr);
  }
  void PushCompleteFrame(Surface* surfaceReference) {
    ScreenSample s;
    // Status 0 is CaptureFrameStatus::complete, the only status that carries a new picture.
    s.status = 0;
    s.surface = SurfaceRef::Adopt(surfaceReference);
    PushScreen(std::move(s));
  }
  // Delivered only while the configuration captures audio, as the platform does.
  void PushAudio(const AudioSample& sample) {
    // Both conditions are checked at push time, so a configuration update that turns off
    // capturesAudio silences later pushes at once.
    if (HasOutput(StreamOutputType::audio) && Configuration().capturesAudio)
      delegate->DidOutputSample(StreamOutputType::audio, nullptr, &sample);
  }
  void StopWithError(const std::string& error) { delegate->DidStopWithError(error); }

  StreamConfiguration Configuration() {
    std::lock_guard lock(m_mutex);
    return configuration;
  }
  bool HasOutput(StreamOutputType t) {
    std::lock_guard lock(m_mutex);
    return std::find(outputs.begin(), outputs.end(), t) != outputs.end();
  }

  FakeCaptureSystem& system;
  const ContentFilter filter;
  CaptureStreamDelegate* const delegate;
  std::mutex m_mutex;
  StreamConfiguration configuration;
  std::vector<StreamOutputType> outputs;
  std::vector<std::string> labels;
  std::atomic<bool> started{false};
  std::atomic<int> stops{0};
  std::atomic<int> updates{0};
};

// Scriptable capture facility: displays, output and stop errors, and every stream it made.
class FakeCaptureSystem final : public CaptureSystem {
 public:
  // --- script ---
  std::vector<CaptureDisplay> displays{CaptureDisplay{1, {0, 0, 1920, 1080}}};
  std::optional<std::string> shareableError;
  std::optional<std::string> screenOutputError, audioOutputError, stopError, updateError;
  // Runs inside ShareableDisplays (for example to hold a start at the display lookup).
  std::function<void()> onShareableDisplays;

  // The hook runs before the lock is taken, so it may block or call the locked observers without
  // deadlocking.
  std::optional<std::vector<CaptureDisplay>> ShareableDisplays(std::string* error) override {
    if (onShareableDisplays) onShareableDisplays();
    std::lock_guard lock(m_mutex);
    ++lookups;
    // The error pointer is written without a null check, so a caller must pass one whenever
    // shareableError is scripted.
    if (shareableError) {
      *error = *shareableError;
      return std::nullopt;
    }
    return displays;
  }
  std::unique_ptr<CaptureStream> MakeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            CaptureStreamDelegate* delegate) override {
    // The returned pointer owns the stream; m_live only borrows it until the stream's destructor
    // calls Forget.
    auto stream = std::make_unique<FakeCaptureStream>(*this, filter, configuration, delegate);
    std::lock_guard lock(m_mutex);
    ++streamsMade;
    m_live.push_back(stream.get());
    return stream;
  }
  void ForceFrame() override {
    std::lock_guard lock(m_mutex);
    ++forcedFrames;
  }
  void SetAudioSourceName(const std::string& name) override {
    std::lock_guard lock(m_mutex);
    audioSourceName = name;
  }

  // --- observations ---
  FakeCaptureStream* LastStream() {
    std::lock_guard lock(m_mutex);
    // The most recently made stream still alive, or null when none is; the caller must not use it
    // after that stream is destroyed.
    return m_live.empty() ? nullptr : m_live.back();
  }
  std::size_t LiveStreams() {
    std::lock_guard lock(m_mutex);
    return m_live.size();
  }
  int Lookups() {
    std::lock_guard lock(m_mutex);
    return lookups;
  }
  int StreamsMade() {
    std::lock_guard lock(m_mutex);
    return streamsMade;
  }
  int ForcedFrames() {
    std::lock_guard lock(m_mutex);
    return forcedFrames;
  }
  std::string AudioSourceName() {
    std::lock_guard lock(m_mutex);
    return audioSourceName;
  }

 private:
  friend class FakeCaptureStream;
  void Forget(FakeCaptureStream* s) {
    std::lock_guard lock(m_mutex);
    std::erase(m_live, s);
  }
  std::mutex m_mutex;
  std::vector<FakeCaptureStream*> m_live;
  // Counters only grow, so a test compares them before and after an action.
  int lookups = 0, streamsMade = 0, forcedFrames = 0;
  std::string audioSourceName;
};

inline FakeCaptureStream::FakeCaptureStream(FakeCaptureSystem& s, ContentFilter f, StreamConfiguration c,
                                            CaptureStreamDelegate* d)
    : system(s), filter(std::move(f)), delegate(d), configuration(c) {}
inline FakeCaptureStream::~FakeCaptureStream() { system.Forget(this); }

inline std::optional<std::string> FakeCaptureStream::AddStreamOutput(StreamOutputType type, const std::string& label) {
  // The script field is read without the system's lock; on error nothing is recorded, so later
  // pushes of that type are dropped.
  const auto& error = type == StreamOutputType::screen ? system.screenOutputError : system.audioOutputError;
  if (error) return error;
  std::lock_guard lock(m_mutex);
  outputs.push_back(type);
  labels.push_back(label);
  return std::nullopt;
}

// The stop is counted and started cleared even when stopError is returned.
inline std::optional<std::string> FakeCaptureStream::StopCapture() {
  std::lock_guard lock(m_mutex);
  ++stops;
  started = false;
  return system.stopError;
}

inline std::optional<std::string> FakeCaptureStream::UpdateConfiguration(const StreamConfiguration& c) {
  std::lock_guard lock(m_mutex);
  ++updates;
  // A failed update still counts but leaves the previous configuration in force.
  if (system.updateError) return system.updateError;
  configuration = c;
  return std::nullopt;
}

}  // namespace ulmo::testing
