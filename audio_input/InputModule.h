#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio_input/InputEnvironment.h"
#include "audio_input/ServerInputHelper.h"
#include "desk_protocol/DeskModules.h"
#include "foundation/runtime/SerialQueue.h"

namespace ulmo {

// Input message channels of data type 400.
inline constexpr std::int32_t EVENT_INPUT = 400;
inline constexpr std::int32_t INPUT_CHANNEL_MOUSE_MOVE = 1;
inline constexpr std::int32_t INPUT_CHANNEL_MOUSE_CLICK = 2;
inline constexpr std::int32_t INPUT_CHANNEL_KEYBOARD_CLICK = 3;
inline constexpr std::int32_t INPUT_CHANNEL_MOUSE_COMMAND = 5;
inline constexpr std::int32_t INPUT_CHANNEL_MOVE_MASK_WINDOW = 6;
inline constexpr std::int32_t INPUT_CHANNEL_MOUSE_WHEEL = 7;
inline constexpr std::int32_t INPUT_CHANNEL_INPUT_SETTING = 8;
inline constexpr std::int32_t INPUT_CHANNEL_MOUSE_RELATIVE_MOVE = 12;

// Injects the headset's pointer and keyboard into the computer, and reports the computer's own
// pointer, wheel, clicks and cursor shape back to the headset.
class InputModule : public InputProtocol {
 public:
  InputModule(DeskHost& host, InputEnvironment env);
  ~InputModule() override;
  InputModule(const InputModule&) = delete;
  InputModule& operator=(const InputModule&) = delete;

  void StartInputHelper() override;
  // Serialised: the desk channel's queue and the capture module both call it.
  void ProcessInputEvent(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                         std::int32_t length) override;
  void SetClientStatus(std::int32_t status) override;
  void UnlockCursor() override;

  // The local pointer, towards the headset.
  void SendMouseClicked(std::uint32_t code);
  void SendMouseWheel(std::int32_t value);
  void SendMouseMovement(std::int32_t dx, std::int32_t dy);
  void SendCursorImage(std::int32_t shape);

  ServerInputHelper& InputHelper() { return *m_InputHelper; }

  // Longest pause between two presses (or releases) that still makes a double click.
  static constexpr Duration kDoubleClickInterval = std::chrono::milliseconds(50);
  // At most one movement record per this interval.
  static constexpr Duration kMouseUpdateInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

 private:
  void MouseMove(const std::uint8_t* bytes);
  void MouseClick(const std::uint8_t* bytes);
  void KeyboardClick(const std::uint8_t* bytes);
  void MouseCommand(const std::uint8_t* bytes);
  void MouseWheel(const std::uint8_t* bytes);
  void InputSetting();
  void RelativeMove(const std::uint8_t* bytes);
  // A held button turns moves farther than the threshold from the press point into drags.
  void MoveOrDrag(InputPoint position, double distanceFromPress);
  bool SendGateOpen() const;

  DeskHost& m_host;
  InputEnvironment m_env;

  // Click state; only ProcessInputEvent touches it, under m_processMutex.
  std::mutex m_processMutex;
  InputPoint m_globalMousePos{};
  InputPoint m_globalMouseClickPos{};
  bool m_isMouseClicked = false;
  PointerButton m_mouseClickButton = PointerButton::Left;
  std::optional<SteadyTime> m_checkDoubleClickNow;
  std::int32_t m_clickUpCount = 0;
  InputPoint m_doubleClickPoint{};

  // Movement pacing, under m_mousePosLock.
  std::mutex m_mousePosLock;
  std::optional<SteadyTime> m_lastMousePosUpdate;
  std::int32_t m_accX = 0;
  std::int32_t m_accY = 0;

  std::atomic<std::int32_t> m_clientStatus{0};
  SerialQueue m_mouseMovementDispatchQueue;
  std::unique_ptr<ServerInputHelper> m_InputHelper;
};

// The module on the given environment.
std::shared_ptr<InputProtocol> MakeInputModule(DeskHost& host, InputEnvironment env);
// The factory the application puts into the desk host's module factories: the module on this
// session's X display ($DISPLAY) with the application's defaults. Without a display (or without
// XTest) it logs one error and gives none, so the host runs without input.
std::shared_ptr<InputProtocol> MakeDesktopInputModule(DeskHost& host);

}  // namespace ulmo
