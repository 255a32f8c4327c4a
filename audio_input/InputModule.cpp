/*
 * Decodes the headset's input messages and turns them into pointer, button, wheel and key events
 * on the platform. ProcessInputEvent checks the type, channel and payload length, then dispatches
 * under one mutex to a handler per channel. The move and click handlers share click state, so a
 * held button turns far moves into drags, and a quick second press and release land on the first
 * press's point. Cursor lock and unlock go to the helper the module owns, and the destructor stops
 * the helper before the movement queue.
 */
#include "audio_input/InputModule.h"

#include <cmath>
#include <limits>
#include <string>

#include "audio_input/Decimal.h"
#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/Console.h"
#include "desk_protocol/WireBytes.h"
#include "foundation/log/Log.h"
#include "platform/input/MacKeyCodes.h"

namespace ulmo {

namespace {

constexpr const char* kLogTag = "InputModule";
// Distance in pixels a move must lie from the press point before a held button drags.
constexpr double kDragThreshold = 5.0;
// The double-click interval the desktop would use; only printed beside the measured one.
constexpr double kSystemDoubleClickInterval = 0.5;

// Smallest payload each dispatched channel needs. Channels 6 and 8 read no payload and get no
// length.
std::optional<std::int32_t> PayloadLength(std::int32_t channel) {
  switch (channel) {
    case INPUT_CHANNEL_MOUSE_MOVE: return 24;
    case INPUT_CHANNEL_MOUSE_CLICK: return 4;
    case INPUT_CHANNEL_KEYBOARD_CLICK: return 8;
    case INPUT_CHANNEL_MOUSE_COMMAND: return 12;
    case INPUT_CHANNEL_MOUSE_WHEEL: return 8;
    case INPUT_CHANNEL_MOUSE_RELATIVE_MOVE: return 16;
    default: return std::nullopt;
  }
}

// Channels 1 to 3, 5 to 8 and 12 are handled; 4, 9, 10, 11 and anything outside 1 to 12 are only
// printed.
bool IsHandledChannel(std::int32_t channel) {
  return channel >= 1 && channel <= 12 && channel != 4 && channel != 9 && channel != 10 && channel != 11;
}

// Reinterprets the 32-bit word, in the byte order wire::ReadInt32 reads, as a float bit pattern;
// memcpy avoids reading a uint32 through a float.
float ReadFloat32(const std::uint8_t* p) {
  auto bits = static_cast<std::uint32_t>(wire::ReadInt32(p));
  float value;
  static_assert(sizeof value == sizeof bits);
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A steady-time difference as fractional seconds, used only for the printed interval.
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

namespace {

// When the caller left headsetConnected empty, it asks the host whether a client is connected. The
// lambda holds a reference to the host, so the host must outlive the environment.
InputEnvironment GatedOnTheHeadset(InputEnvironment env, DeskHost& host) {
  if (!env.headsetConnected) env.headsetConnected = [&host] { return host.IsClientConnected(); };
  return env;
}

}  // namespace

// The movement queue and the helper are built from m_env, which works only because m_env is
// declared before them.
InputModule::InputModule(DeskHost& host, InputEnvironment env)
    : m_host(host),
      m_env(GatedOnTheHeadset(std::move(env), host)),
      m_mouseMovementDispatchQueue("com.ulmohub.mousemove", *m_env.clock),
      m_InputHelper(std::make_unique<ServerInputHelper>(m_env)) {}

InputModule::~InputModule() {
  // The helper's tap feeds the senders below: end it before the queue they run on.
  m_InputHelper->Stop();
  m_mouseMovementDispatchQueue.Stop();
}

void InputModule::UnlockCursor() { m_InputHelper->UnlockCursor(); }

void InputModule::ProcessInputEvent(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                                    std::int32_t length) {
  // Every input message wakes the helper, including ones rejected below.
  m_InputHelper->Wake();
  if (dataType != EVENT_INPUT) {
    WriteUlmoDeskLog(LogLevel::warning, "Get invalid type " + std::to_string(dataType), "");
    return;
  }
  if (!IsHandledChannel(dataChannel)) {
    PrintLine("EVENT_INPUT data dataChannel " + std::to_string(dataChannel));
    return;
  }
  // A null or short payload is dropped before any handler reads from it; channels without a listed
  // length pass straight through.
  if (auto needed = PayloadLength(dataChannel); needed && (bytes == nullptr || length < *needed)) {
    WriteUlmoDeskLog(LogLevel::warning,
                     "Input channel " + std::to_string(dataChannel) + " payload of " + std::to_string(length) +
                         " bytes is shorter than " + std::to_string(*needed) + ", ignored",
                     kLogTag);
    return;
  }
  // The settings reply needs no click state, so it runs before the mutex is taken.
  if (dataChannel == INPUT_CHANNEL_INPUT_SETTING) {
    InputSetting();
    return;
  }
  std::lock_guard lock(m_processMutex);
  switch (dataChannel) {
    case INPUT_CHANNEL_MOUSE_MOVE: MouseMove(bytes); break;
    case INPUT_CHANNEL_MOUSE_CLICK: MouseClick(bytes); break;
    case INPUT_CHANNEL_KEYBOARD_CLICK: KeyboardClick(bytes); break;
    case INPUT_CHANNEL_MOUSE_COMMAND: MouseCommand(bytes); break;
    case INPUT_CHANNEL_MOVE_MASK_WINDOW: PrintLine("INPUT_CHANNEL_MOVE_MASK_WINDOW"); break;
    case INPUT_CHANNEL_MOUSE_WHEEL: MouseWheel(bytes); break;
    case INPUT_CHANNEL_MOUSE_RELATIVE_MOVE: RelativeMove(bytes); break;
    default: break;
  }
}

void InputModule::MoveOrDrag(InputPoint position, double distanceFromPress) {
  // With no button held, every move is posted.
  if (!m_isMouseClicked) {
    m_env.platform->PostPointerMove(position);
    return;
  }
  // Within 5 px of the press point the move is swallowed, so a shaky click does not become a tiny
  // drag. For example, a move 3 px across and 4 px down gives distance 5 and is still swallowed.
  if (distanceFromPress <= kDragThreshold) return;
  switch (m_mouseClickButton) {
    case PointerButton::Left:
      m_env.platform->PostPointerMove(position);
      PrintLine("left drag");
      break;
    case PointerButton::Right: m_env.platform->PostPointerMove(position); break;
    // A held centre button posts no moves at all.
    case PointerButton::Center: break;
  }
}

void InputModule::MouseMove(const std::uint8_t* bytes) {
  // The payload is an 8-byte display id, then x and y as fractions of that display's size.
  std::uint64_t displayId = wire::ReadUInt64(bytes);
  float fx = ReadFloat32(bytes + 8), fy = ReadFloat32(bytes + 12);
  if (!std::isfinite(fx) || !std::isfinite(fy)) {
    WriteUlmoDeskLog(LogLevel::warning, "Pointer move with a non-finite position, ignored", kLogTag);
    return;
  }
  std::optional<DisplayArea> bounds;
  // An id that does not fit the 32-bit display lookup is treated as an unknown display.
  if (displayId <= std::numeric_limits<std::uint32_t>::max() && m_env.displays)
    bounds = m_env.displays->Bounds(static_cast<std::uint32_t>(displayId));
  if (!bounds) {
    WriteUlmoDeskLog(LogLevel::warning, "Pointer move on unknown display " + std::to_string(displayId) + ", ignored",
                     kLogTag);
    return;
  }
  // The fractions scale into the display's area in global coordinates: fx 0.5 on a 1920-wide
  // display starting at x 1920 gives x 2880.
  InputPoint position{bounds->x + static_cast<double>(fx) * bounds->width,
                      bounds->y + static_cast<double>(fy) * bounds->height};
  // Kept as the fallback location for clicks when the platform cannot report the pointer.
  m_globalMousePos = position;
  // The distance from the last press point decides between drag and swallow in MoveOrDrag.
  MoveOrDrag(position, std::hypot(m_globalMouseClickPos.x - position.x, m_globalMouseClickPos.y - position.y));
}

void InputModule::RelativeMove(const std::uint8_t* bytes) {
  // Bytes 0 to 3 are not read; dx and dy follow them.
  std::int32_t dx = wire::ReadInt32(bytes + 4), dy = wire::ReadInt32(bytes + 8);
  // The headset measures the step in 32-bit squares; a step whose square overflows them is no
  // pointer movement.
  std::int64_t squared = static_cast<std::int64_t>(dx) * dx + static_cast<std::int64_t>(dy) * dy;
  // For example, dx = dy = 40000 gives 3.2e9, which exceeds 2147483647, so the step is rejected.
  if (squared > std::numeric_limits<std::int32_t>::max()) {
    WriteUlmoDeskLog(LogLevel::warning,
                     "Relative pointer move of " + std::to_string(dx) + ", " + std::to_string(dy) + " ignored",
                     kLogTag);
    return;
  }
  auto current = m_env.platform->PointerLocation();
  // Without a known pointer location there is nothing to move from.
  if (!current) return;
  InputPoint position{current->x + static_cast<double>(static_cast<float>(dx)),
                      current->y + static_cast<double>(static_cast<float>(dy))};
  // The step's own length stands in for the press distance, so while a button is held only steps
  // longer than 5 px move the pointer.
  MoveOrDrag(position, std::sqrt(static_cast<double>(squared)));
}

void InputModule::MouseClick(const std::uint8_t* bytes) {
  // Every click message, even one with an unknown code, first blocks the computer's own mouse
  // events through the helper.
  m_InputHelper->BlockGlobalMouseEvent();
  auto code = static_cast<std::uint32_t>(wire::ReadInt32(bytes));
  InputPoint location = m_env.platform->PointerLocation().value_or(m_globalMousePos);
  // Codes are 1 left down, 2 left up, 3 right down and 4 right up.
  if (code < 1 || code > 4) {
    PrintLine("Unknow mouse click event " + std::to_string(code));
    return;
  }
  SteadyTime now = m_env.clock->Steady();
  // No counted step yet: as if the last one lay far in the past.
  bool withinDoubleClick = m_checkDoubleClickNow && now - *m_checkDoubleClickNow <= kDoubleClickInterval;
  // Seconds since the last counted step, used only for the printed line; 0 when there is none.
  double elapsed = m_checkDoubleClickNow ? Seconds(now - *m_checkDoubleClickNow) : 0.0;
  auto intervalLine = [&] {
    PrintLine("Interval: " + Decimal(elapsed) + ", NSEvent.doubleClickInterval: " + Decimal(kSystemDoubleClickInterval));
  };
  // Trace: a press at 0 ms starts a sequence; a release at 30 ms is inside 50 ms, so the count
  // goes to 1 and the window restarts; a press at 60 ms lands on the first point; a release at 80
  // ms clears the sequence.
  switch (code) {
    case 1: {
      InputPoint pressedAt = location;
      // A press outside the window starts a new sequence at the current point and resets the
      // release count.
      if (!withinDoubleClick) {
        m_checkDoubleClickNow = now;
        m_doubleClickPoint = location;
        m_clickUpCount = 0;
        m_env.platform->PostButton(PointerButton::Left, true, location);
      } else {
        // A press inside the window lands on the first press's point, so both clicks coincide even
        // if the pointer moved.
        pressedAt = m_doubleClickPoint;
        m_env.platform->PostButton(PointerButton::Left, true, m_doubleClickPoint);
        PrintLine("Double click down !!!!!!!!");
        intervalLine();
      }
      // Drags are measured from where the button went down.
      m_globalMouseClickPos = pressedAt;
      m_isMouseClicked = true;
      m_mouseClickButton = PointerButton::Left;
      PrintLine("L DOWN++++++++++++++++++++++++++++++++++++++++++++");
      break;
    }
    case 2:
      // A release outside the window is a plain release where the pointer is.
      if (!withinDoubleClick) {
        m_env.platform->PostButton(PointerButton::Left, false, location);
      } else if (m_clickUpCount == 0) {
        m_clickUpCount = 1;
        m_checkDoubleClickNow = now;
        m_env.platform->PostButton(PointerButton::Left, false, m_doubleClickPoint);
      } else {
        // The second release ends the double click; the sequence is cleared, so the next press
        // starts afresh.
        m_checkDoubleClickNow.reset();
        m_clickUpCount = 0;
        m_env.platform->PostButton(PointerButton::Left, false, m_doubleClickPoint);
        PrintLine("Double click up !!!!!!!!");
        intervalLine();
      }
      m_isMouseClicked = false;
      m_mouseClickButton = PointerButton::Left;
      PrintLine("L UP----------------------------------------------");
      break;
    // The right button gets no double-click handling; its press point is where the pointer is now.
    case 3:
      m_env.platform->PostButton(PointerButton::Right, true, location);
      m_globalMouseClickPos = location;
      m_isMouseClicked = true;
      m_mouseClickButton = PointerButton::Right;
      PrintLine("R DOWN");
      break;
    case 4:
      m_env.platform->PostButton(PointerButton::Right, false, location);
      m_isMouseClicked = false;
      m_mouseClickButton = PointerButton::Right;
      PrintLine("R UP");
      break;
  }
}

void InputModule::KeyboardClick(const std::uint8_t* bytes) {
  PrintLine("INPUT_CHANNEL_KEYBOARD_CLICK");
  // The key code is in bytes 0 to 3, the press flag at byte 4 and the Caps Lock state at byte 6.
  std::int32_t keyCode = wire::ReadInt32(bytes);
  m_host.InputScrambler().Apply(keyCode);
  std::uint8_t press = bytes[4];
  PrintLine("INPUT_KEYBOARD_KEY " + std::to_string(keyCode));
  PrintLine("INPUT_KEYBOARD_PRESS " + std::to_string(press));
  // Code -1 is printed but posts nothing.
  if (keyCode == -1) return;
  // Caps Lock is not posted as a key press. Its state is set straight from byte 6 (1 means on),
  // after the current state is read for the console.
  if (keyCode == kMacKeyCodeCapsLock) {
    std::optional<bool> state = m_env.platform->CapsLock();
    PrintLine(std::string("GET CAPSLOCK INFO ") + (state.value_or(false) ? "true" : "false"));
    m_env.platform->SetCapsLock(bytes[6] == 1);
    return;
  }
  // Key codes follow Mac virtual key numbering and are translated to an X keysym.
  auto keysym = KeysymForMacKeyCode(keyCode);
  if (!keysym) {
    WriteUlmoDeskLog(LogLevel::warning, "Key code " + std::to_string(keyCode) + " has no key here, ignored", kLogTag);
    return;
  }
  // A press flag of 1 presses the key; any other value releases it.
  if (!m_env.platform->PostKey(*keysym, press == 1)) {
    WriteUlmoDeskLog(LogLevel::warning,
                     "Key code " + std::to_string(keyCode) + " is on no key of this keyboard, ignored", kLogTag);
  }
}

void InputModule::MouseCommand(const std::uint8_t* bytes) {
  PrintLine("INPUT_CHANNEL_MOUSE_COMMAND");
  std::int32_t command = wire::ReadInt32(bytes);
  // Only command 3 (cursor lock) is acted on; all other commands are printed and ignored.
  if (command != 3) return;
  std::int32_t lock = wire::ReadInt32(bytes + 4);
  std::int32_t timestamp = wire::ReadInt32(bytes + 8);
  if (lock != 0) {
    PrintLine("InputModule::SetCursorLock() true " + std::to_string(timestamp));
    m_InputHelper->LockCursor();
  } else {
    PrintLine("InputModule::SetCursorLock() false " + std::to_string(timestamp));
    m_InputHelper->UnlockCursor();
  }
  // The timestamp is kept on the helper and is echoed in every movement record sent back.
  m_InputHelper->curTimestamp = static_cast<std::int64_t>(timestamp);
}

void InputModule::MouseWheel(const std::uint8_t* bytes) {
  // Only the sign of the 64-bit value matters: zero counts as up, and each message is one wheel
  // click.
  auto direction = static_cast<std::int64_t>(wire::ReadUInt64(bytes));
  // A step of -20 scrolls down, +20 up: one wheel click either way.
  m_env.platform->PostWheel(direction < 0 ? -1 : 1);
}

void InputModule::InputSetting() {
  std::uint8_t reply[4];
  wire::WriteInt32(reply, 1);
  // Replies on the settings channel with the value 1 under data type 1400.
  m_host.SendModuleData(1400, INPUT_CHANNEL_INPUT_SETTING, reply, sizeof reply);
  PrintLine("Set input setting as Windows mode");
}

std::shared_ptr<InputProtocol> MakeInputModule(DeskHost& host, InputEnvironment env) {
  return std::make_shared<InputModule>(host, std::move(env));
}

}  // namespace ulmo
