#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace ulmo {

// A point in global screen coordinates: origin at the top-left corner of the screen, y downwards.
struct InputPoint {
  double x = 0;
  double y = 0;
  bool operator==(const InputPoint&) const = default;
};

enum class PointerButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// A cursor picture as the window system keeps it: premultiplied ARGB pixels, row by row.
struct CursorImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t xhot = 0;
  std::uint32_t yhot = 0;
  std::vector<std::uint32_t> argb;
};

// The standard cursors whose pictures identify the cursor shape.
enum class StandardCursor {
  Arrow,
  PointingHand,
  IBeam,
  ResizeLeft,
  ResizeRight,
  ResizeUp,
  ResizeDown,
  ResizeLeftRight,
  ResizeUpDown,
};

// The window that has the user's attention, and the process that owns it when the window says.
struct FrontWindow {
  std::uint64_t window = 0;
  std::optional<std::int64_t> pid;
  bool operator==(const FrontWindow&) const = default;
};

// What the local user did, as seen on the input devices (never events this program posted).
struct LocalInputEvent {
  enum class Kind { ButtonDown, ButtonUp, Motion, KeyDown, KeyUp };
  Kind kind = Kind::Motion;
  // Buttons: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 wheel left/right.
  std::uint32_t button = 0;
  // Motion: the device's own movement, before acceleration.
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  // Keys: the key's unshifted symbol (an X keysym).
  std::uint32_t keysym = 0;
};

// The computer's pointer, keyboard and cursor: posting events into the input stream, reading and
// setting pointer, caps lock and focus, reading cursor pictures, and watching the local user.
// Every operation may be called from any thread.
class InputPlatform {
 public:
  using LocalInputHandler = std::function<void(const LocalInputEvent&)>;

  virtual ~InputPlatform() = default;

  // Moves the pointer (also while a button is held: that is how a drag is posted).
  virtual void PostPointerMove(InputPoint at) = 0;
  // Presses or releases the button at the given point (the pointer moves there first).
  virtual void PostButton(PointerButton button, bool down, InputPoint at) = 0;
  // Presses or releases the key carrying the keysym; false when no key of the keyboard carries it.
  virtual bool PostKey(std::uint32_t keysym, bool down) = 0;
  // One wheel step per count: positive scrolls up, negative down.
  virtual void PostWheel(int steps) = 0;

  virtual std::optional<bool> CapsLock() = 0;
  virtual void SetCapsLock(bool on) = 0;

  virtual std::optional<InputPoint> PointerLocation() = 0;
  // Puts the pointer at the point without making it an input event.
  virtual void WarpPointer(InputPoint at) = 0;

  virtual std::optional<FrontWindow> ActiveWindow() = 0;
  virtual void ActivateWindow(std::uint64_t window) = 0;

  // The picture of the cursor shown now.
  virtual std::optional<CursorImage> CurrentCursorImage() = 0;
  // The picture the cursor theme in use gives the standard cursor.
  virtual std::optional<CursorImage> StandardCursorImage(StandardCursor cursor) = 0;
  // A cursor picture from an image file (PNG), hot spot at its top-left corner.
  virtual std::optional<CursorImage> CursorImageFile(const std::filesystem::path& file) = 0;

  // Starts reporting the local user's input to the handler, on a thread of the platform's own;
  // false when input cannot be observed. The handler is kept until StopObserving returns.
  virtual bool StartObserving(LocalInputHandler handler) = 0;
  // Once it returns the handler is not running and is never called again.
  virtual void StopObserving() = 0;
};

}  // namespace ulmo
