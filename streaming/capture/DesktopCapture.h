#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/runtime/Clock.h"
#include "foundation/runtime/Executor.h"
#include "platform/capture/CaptureSource.h"
#include "platform/display/DisplayList.h"
#include "streaming/capture/CaptureEngine.h"

namespace ulmo {

// Captures one display, physical or virtual: finds it, configures and starts a stream through its
// own engine and hands every frame, synchronously, to the owner's frame callback.
class DesktopCapture : public std::enable_shared_from_this<DesktopCapture> {
 public:
  using FrameCallback = std::function<void(DesktopCapture&, Surface*, std::uint64_t)>;
  using AudioHandler = CaptureEngine::AudioHandler;
  static constexpr const char* LOG_TAG = "DesktopCapture";
  static constexpr std::uint64_t m_framerateCount = 500;

  // Where the capture runs: the capture facility, the display list, the clock of the rate log and
  // the executor of its detached tasks (configuration updates).
  struct Environment {
    CaptureSystem& capture;
    DisplayList& displays;
    Clock& clock;
    Executor& tasks;
  };

  // A frame rate below 1 means 60.
  static std::shared_ptr<DesktopCapture> Make(Environment environment, DisplayID displayID, std::int32_t fps,
                                              bool isCaptureAudio, AudioHandler audioHandler);
  ~DesktopCapture();

  // Starts the display lookup and the stream on the capture's own thread and returns at once.
  // While a stream runs only the lookup is repeated; while a start or a stop is under way nothing happens.
  void StartCapture();
  // Stops the stream; a stop during the start cancels it, so no stream runs afterwards. Returns
  // once the engine has stopped (a cancelled start ends on its own thread).
  void StopCapture();
  // Applies the configuration to the running stream and returns once applied.
  void UpdateConfiguration(const StreamConfiguration& configuration);
  // Switches the sound of the running stream, as a detached task; nothing before the first stream.
  void SetCaptureAudio(bool enable);
  // The configuration this capture's settings give.
  StreamConfiguration MakeStreamConfiguration() const;

  // Set before StartCapture; called once per passed frame on the frame loop.
  FrameCallback m_onFrameArrivedCallback;
  // Set by the owner, read at every frame.
  std::atomic<std::uint64_t> m_captureHandle{0};
  std::atomic<std::uint64_t> m_encodeHandle{0};
  std::atomic<std::int64_t> m_encodeSlot{0};

  const DisplayID m_displayID;
  const DisplayRect m_displayRect;
  const std::int32_t m_fps;
  // 0 to 499; used by the frame loop, read by the frame callback on the same thread.
  std::uint64_t m_frameIndex = 0;

  bool IsRunning() const { return m_isRunning.load(); }
  // The stored configuration of the current stream; none before the first stream.
  std::optional<StreamConfiguration> StreamConfig() const;
  // Sets whether the stored configuration shows the cursor; gives the changed configuration.
  std::optional<StreamConfiguration> SetShowsCursor(bool shows);
  // Waits until the capture's thread has ended (a stopped or cancelled capture); for tests and teardown.
  void Join();

 private:
  enum class State { idle, starting, running, stopping, stopped };

  DesktopCapture(Environment environment, DisplayID displayID, std::int32_t fps, bool isCaptureAudio);
  void Run();
  void FindDisplay();
  void RunStream();

  Environment m_env;
  const bool m_isCaptureAudio;
  CaptureEngine m_captureEngine;

  mutable std::mutex m_mutex;  // the state, the display and the stored configuration
  State m_state = State::idle;
  std::optional<CaptureDisplay> m_scDisplay;
  std::optional<StreamConfiguration> m_scStreamConfig;
  std::thread m_thread;
  std::mutex m_engineMutex;  // one engine start or stop at a time
  std::atomic<bool> m_isRunning{false};
  double m_startTime = 0;  // frame loop only
};

}  // namespace ulmo
