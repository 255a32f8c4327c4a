#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio_input/CursorShapes.h"
#include "audio_input/InputEnvironment.h"
#include "foundation/runtime/RepeatingTimer.h"
#include "foundation/runtime/SerialQueue.h"

namespace ulmo {

// Watches the computer's own input and cursor for the input module: reports local clicks, pointer
// movement and wheel steps, holds the cursor while the headset has locked it (Alt+L, the Linux
// Option+L, unlocks), and recognises the cursor shape every 0.3 s.
class ServerInputHelper {
 public:
  using ClickCallback = std::function<void(std::uint32_t)>;
  using WheelCallback = std::function<void(std::int32_t)>;
  using MovementCallback = std::function<void(std::int32_t, std::int32_t)>;
  using CursorImageCallback = std::function<void(std::int32_t)>;

  static constexpr Duration kTaskInterval = std::chrono::milliseconds(300);

  explicit ServerInputHelper(InputEnvironment env);
  ~ServerInputHelper();
  ServerInputHelper(const ServerInputHelper&) = delete;
  ServerInputHelper& operator=(const ServerInputHelper&) = delete;

  // Creates the tap, opens the event-block window and starts the 0.3 s task (which first loads the
  // reference digests). Once only.
  void Start();
  // Ends the tap and the task; Start is not repeated after it.
  void Stop();

  // Without a headset (InputEnvironment::headsetConnected) the task hides the block window once and
  // stops; a headset's input or status starts it again here.
  void Wake();
  void CheckCursorAndBlock();
  void LoadCursorImageMd5();
  // Both return at once; the body runs on the main queue.
  void LockCursor();
  void UnlockCursor();
  void CreateEventTap();

  void SetOnServerMouseClickedCallback(ClickCallback callback);
  void SetOnServerMouseWheelScrollCallback(WheelCallback callback);
  void SetOnServerMouseMovementCallback(MovementCallback callback);
  void SetOnServerMouseChangeCursorImage(CursorImageCallback callback);

  // A headset click just arrived (set by the input module; the task expires it).
  void BlockGlobalMouseEvent();
  bool IsGlobalMouseEventBlocked() const { return m_blockGlobalMouseEvent.load(); }

  // The timestamp of the headset's last cursor-lock command, echoed in movement records.
  std::atomic<std::int64_t> curTimestamp{0};

  bool IsCursorLocked() const { return m_lock->isCursorLocked.load(); }
  bool IsOptionKeyDown() const { return isOptionKeyDown.load(); }
  bool HasEventTap() const { return m_hasEventTap.load(); }
  CursorDigests Digests() const;
  // Where a locked cursor is held: 50 pixels up and left of the main display's centre.
  std::optional<InputPoint> ParkingPoint() const;

 private:
  void OnTapEvent(const LocalInputEvent& event);
  void OnFlagsChanged(const LocalInputEvent& event);
  // What the lock and unlock bodies touch: shared with the main-queue work, which may still be
  // queued when the helper goes away.
  struct LockState {
    std::shared_ptr<InputPlatform> platform;
    std::int64_t ownPid = 0;
    std::atomic<bool> isCursorLocked{false};
    std::atomic<bool> isBlockClick{false};
    // Serialises the bodies and guards the remembered front window.
    std::mutex mutex;
    std::optional<std::uint64_t> m_frontApp;
  };
  static void LockBody(LockState& state);
  static void UnlockBody(LockState& state);
  std::optional<std::string> CurrentCursorDigest();
  void ReportCursorShape(std::int32_t shape);

  InputEnvironment m_env;

  std::atomic<bool> isOptionKeyDown{false};
  std::shared_ptr<LockState> m_lock;

  std::atomic<bool> m_blockGlobalMouseEvent{false};
  // The task stopped for want of a headset.
  std::atomic<bool> m_resting{false};
  std::atomic<std::int64_t> m_blockGlobalMouseTimer{0};  // steady nanoseconds

  // The Alt keys held, tracked on the tap's thread only.
  int m_altKeysDown = 0;

  mutable std::mutex m_callbackMutex;
  ClickCallback OnServerMouseClickedCallback;
  WheelCallback OnServerMouseWheelScrollCallback;
  MovementCallback OnServerMouseMovementCallback;
  CursorImageCallback OnServerMouseChangeCursorImage;

  mutable std::mutex m_digestMutex;
  CursorDigests m_digests;

  std::atomic<bool> m_hasEventTap{false};
  std::atomic<bool> m_started{false};
  SerialQueue m_mouseHandlerDispatchQueue;
  std::unique_ptr<RepeatingTimer> m_timer;
};

}  // namespace ulmo
