#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/input/InputPlatform.h"
#include "platform/input/linux/X11EventTap.h"
#include "platform/input/linux/X11Keyboard.h"

namespace ulmo {

// The input platform on an X server: XTest posts, XKB caps lock, XFixes cursor pictures, the
// cursor theme through Xcursor, EWMH for the active window, and the XInput2 event tap.
class X11InputPlatform : public InputPlatform {
 public:
  // None (logged once by the caller) when the display cannot be opened or lacks XTest.
  // An empty name means $DISPLAY.
  static std::shared_ptr<X11InputPlatform> Open(const std::string& displayName = "");
  ~X11InputPlatform() override;

  void PostPointerMove(InputPoint at) override;
  void PostButton(PointerButton button, bool down, InputPoint at) override;
  bool PostKey(std::uint32_t keysym, bool down) override;
  void PostWheel(int steps) override;
  std::optional<bool> CapsLock() override;
  void SetCapsLock(bool on) override;
  std::optional<InputPoint> PointerLocation() override;
  void WarpPointer(InputPoint at) override;
  std::optional<FrontWindow> ActiveWindow() override;
  void ActivateWindow(std::uint64_t window) override;
  std::optional<CursorImage> CurrentCursorImage() override;
  std::optional<CursorImage> StandardCursorImage(StandardCursor cursor) override;
  std::optional<CursorImage> CursorImageFile(const std::filesystem::path& file) override;
  bool StartObserving(LocalInputHandler handler) override;
  void StopObserving() override;

 private:
  X11InputPlatform(xcb_connection_t* connection, std::string displayName);
  bool Setup();
  xcb_atom_t Atom(const char* name);
  std::optional<std::uint32_t> WindowProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  std::optional<InputPoint> PointerLocationLocked();
  void FakeInput(std::uint8_t type, std::uint8_t detail, InputPoint at);
  void FollowKeyboardChanges();

  const std::string m_displayName;
  // One connection for every request; the mutex keeps each request sequence whole.
  std::mutex m_mutex;
  xcb_connection_t* m_connection;
  xcb_window_t m_root = 0;
  X11Keyboard m_keyboard;
  bool m_hasXkb = false;
  bool m_hasXfixes = false;
  xcb_atom_t m_netActiveWindow = 0;
  xcb_atom_t m_netWmPid = 0;
  xcb_atom_t m_netSupportingWmCheck = 0;

  std::mutex m_tapMutex;
  std::unique_ptr<X11EventTap> m_tap;
};

}  // namespace ulmo
