#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "audio_input/ComputerAudioSender.h"
#include "desk_protocol/DeskModules.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/ConcurrentPool.h"
#include "foundation/runtime/SerialQueue.h"
#include "platform/capture/CaptureSource.h"
#include "platform/display/VirtualDisplays.h"
#include "streaming/capture/AudioPCMBuffer.h"
#include "streaming/capture/DesktopCapture.h"
#include "streaming/capture/VirtualDisplayInfo.h"

namespace ulmo {

// What the capture module works with besides its host.
struct CaptureModuleDeps {
  DisplayManager& displays;
  CaptureSystem& capture;
  Clock& clock = SystemClock::Instance();
  // The event-block window, shown and hidden synchronously on the main queue; empty: the
  // process-wide window system's.
  std::function<void()> showEventBlockWindow;
  std::function<void()> hideEventBlockWindow;
  // The pause between two looks at a virtual display that has not reached its size; empty: sleep.
  std::function<void(Duration)> sleep;
  // How many times a virtual display's size is looked at again before its capture is given up.
  int displaySizeRetries = 3;
  // Where the computer's sound is routed and muted while the headset takes it; empty: the sound is
  // sent as captured, neither routed nor muted.
  std::shared_ptr<AudioDevices> audioDevices;
  // Where the real output's mute is noted while held, for the next start after a crash; empty: not
  // noted.
  std::filesystem::path outputMuteRecord;
};

// Turns the headset's capture and display commands into running display captures, and every
// captured frame into a frame record for the encoder.
class CKXModCaptureImpl : public CaptureProtocol {
 public:
  static constexpr const char* LOG_TAG = "CaptureModule";
  static constexpr std::size_t kMaxVirtualDisplays = 3;

  CKXModCaptureImpl(DeskHost* host, CaptureModuleDeps deps);
  ~CKXModCaptureImpl() override;

  // --- CaptureProtocol ---
  void ProcessMessage(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                      std::int32_t length) override;
  void ProcessIddEvent(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length) override;
  void ReleaseAllCaptures() override;
  void OnClientStatusChanged(std::int32_t status) override;

  // --- displays ---
  DisplayID AddVirtualMonitor(std::int32_t type, std::int32_t fps);
  void UpdateMonitorList();
  void SetMirrorDisplay();
  void ResetMirrorDisplay();
  void OnCreateMonitor(std::int32_t type, std::int32_t fps);
  void OnGetMonitorInfo();

  // --- frames ---
  void OnFrameArrived(DesktopCapture& capture, Surface* surface, std::uint64_t frameIndex);
  void ForceNewFrame();
  void SetCursorPosition(std::uint64_t windowHandle, std::uint64_t captureHandle, float x, float y);

  // --- the computer's sound (filled in by the sound work) ---
  // Every audio buffer of the capture that carries the sound, on that capture's audio thread.
  virtual void ConvertAudioBuffer(const AudioPCMBuffer& buffer);
  virtual void SetHeadsetAudio(std::int32_t enable);

  // --- views for tests and the application ---
  struct Lists {
    std::vector<DisplayID> virtualDisplays, physicalDisplays, streamingDisplays;
  };
  Lists DisplayLists() const;
  std::size_t CaptureCount() const;
  std::shared_ptr<DesktopCapture> Capture(std::uint64_t handle) const;
  std::vector<VirtualDisplayInfo> VirtualDisplays() const;
  std::int64_t ForceFrameRefreshCount() const { return m_forceFrameRefreshCount.load(); }
  bool IsDrawCursor() const { return m_isDrawCursor.load(); }
  // Waits until every task already handed to the module's queue and its task pool has run.
  void DrainForTesting();

 protected:
  // Audio commands (800-899 but 801 and 803).
  virtual void ProcessAudioCommand(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length);
  std::unique_ptr<ComputerAudioSender> MakeComputerAudio();
  std::shared_ptr<DesktopCapture> AudioCapturer() const;
  DeskHost* Host() const { return m_host; }

  std::atomic<std::int32_t> m_isEnableHeadsetAudio{0};
  std::atomic<std::int32_t> m_isMuteMacAudioBeforeClientStatusChange{-1};
  std::atomic<std::int32_t> m_isEnableHeadsetAudioBeforeClientStatusChange{-1};

 private:
  void ProcessCaptureCommand(std::int32_t channel, const std::uint8_t* bytes, std::int32_t length);
  void CreateDesktopCapture(std::uint64_t displayID, std::int32_t channel);
  void SetFrameCaptureEncodeInfo(std::uint64_t captureHandle, std::uint64_t encodeHandle, std::int32_t slot);
  void SetDrawCursor(bool draw);
  // The size wait of a virtual display; false when it never reached its mode's size.
  bool WaitForDisplaySize(DisplayID id, const VirtualDisplayInfo& info);
  void ShowStep();
  void HideStep();
  void Send(std::int32_t dataType, std::int32_t channel, const std::uint8_t* bytes, std::size_t length);
  DesktopCapture::Environment CaptureEnvironment();

  DeskHost* const m_host;
  CaptureModuleDeps m_deps;
  // The 802 command, the headset-audio notice, the routing and the sending of the computer's sound.
  std::unique_ptr<ComputerAudioSender> m_computerAudio = MakeComputerAudio();

  // Everything below the mutex is shared by the processing queue, the transport thread and the
  // module's own queue.
  mutable std::mutex m_mutex;
  std::vector<DisplayID> m_virtualDisplayList;
  std::vector<DisplayID> m_physicalDisplayList;
  std::vector<DisplayID> m_streamingDisplayList;
  std::map<std::uint64_t, std::shared_ptr<DesktopCapture>> m_captureDict;
  std::shared_ptr<DesktopCapture> m_audioCapturer;
  std::map<DisplayID, VirtualDisplayInfo> m_virtualDislpayDict;
  std::uint64_t m_virtualDisplayIdx = 0;
  std::uint32_t m_virtualDisplaySerialNum = 0;

  const DisplayID m_mainDisplayID;
  std::atomic<std::int32_t> m_clientStatus{0};
  std::atomic<bool> m_isDrawCursor{false};
  std::atomic<bool> m_isForceFrameRefresh{false};
  std::atomic<std::int64_t> m_forceFrameRefreshCount{0};

  // Detached work: stopping captures and applying changed configurations.
  ConcurrentPool m_tasks;
  // Delayed work: mirroring after a client-status change and the two steps of frame forcing.
  SerialQueue m_doClientEventDispatchQueue;
};

// The capture module for the desk host's factory.
std::shared_ptr<CKXModCaptureImpl> MakeCaptureModule(DeskHost& host, CaptureModuleDeps deps);

}  // namespace ulmo
