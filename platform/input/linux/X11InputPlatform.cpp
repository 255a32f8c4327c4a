#include "platform/input/linux/X11InputPlatform.h"

#include <xcb/xfixes.h>
// The XKB header names a field `explicit`, which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/input/linux/X11CursorFiles.h"

namespace ulmo {

namespace {

template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XcbReply<T> Reply(T* reply) {
  return XcbReply<T>(reply, &std::free);
}

std::int16_t Coordinate(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

constexpr std::uint8_t kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3, kWheelUp = 4, kWheelDown = 5;

}  // namespace

std::shared_ptr<X11InputPlatform> X11InputPlatform::Open(const std::string& displayName) {
  xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  std::shared_ptr<X11InputPlatform> platform(new X11InputPlatform(connection, displayName));
  if (!platform->Setup()) return nullptr;
  return platform;
}

X11InputPlatform::X11InputPlatform(xcb_connection_t* connection, std::string displayName)
    : m_displayName(std::move(displayName)), m_connection(connection) {}

X11InputPlatform::~X11InputPlatform() {
  StopObserving();
  xcb_disconnect(m_connection);
}

bool X11InputPlatform::Setup() {
  m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
  auto xtest = Reply(xcb_test_get_version_reply(m_connection, xcb_test_get_version(m_connection, 2, 2), nullptr));
  if (!xtest) return false;
  auto xkb = Reply(xcb_xkb_use_extension_reply(m_connection, xcb_xkb_use_extension(m_connection, 1, 0), nullptr));
  m_hasXkb = xkb && xkb->supported;
  auto xfixes =
      Reply(xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 4, 0), nullptr));
  m_hasXfixes = xfixes && xfixes->major_version >= 1;
  m_keyboard = X11Keyboard::Read(m_connection);
  m_netActiveWindow = Atom("_NET_ACTIVE_WINDOW");
  m_netWmPid = Atom("_NET_WM_PID");
  m_netSupportingWmCheck = Atom("_NET_SUPPORTING_WM_CHECK");
  return true;
}

xcb_atom_t X11InputPlatform::Atom(const char* name) {
  auto reply = Reply(xcb_intern_atom_reply(
      m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void X11InputPlatform::FakeInput(std::uint8_t type, std::uint8_t detail, InputPoint at) {
  xcb_test_fake_input(m_connection, type, detail, XCB_CURRENT_TIME, m_root, Coordinate(at.x), Coordinate(at.y), 0);
}

void X11InputPlatform::PostPointerMove(InputPoint at) {
  std::lock_guard lock(m_mutex);
  FakeInput(XCB_MOTION_NOTIFY, 0, at);
  xcb_flush(m_connection);
}

void X11InputPlatform::PostButton(PointerButton button, bool down, InputPoint at) {
  std::uint8_t detail = kButtonMiddle;
  if (button == PointerButton::Left) detail = kButtonLeft;
  if (button == PointerButton::Right) detail = kButtonRight;
  std::lock_guard lock(m_mutex);
  // A press lands where the pointer is: bring it to the point first, unless it is there already
  // (a move to the same place would still reach other clients as an event).
  auto current = PointerLocationLocked();
  if (!current || Coordinate(current->x) != Coordinate(at.x) || Coordinate(current->y) != Coordinate(at.y)) {
    FakeInput(XCB_MOTION_NOTIFY, 0, at);
  }
  FakeInput(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail, at);
  xcb_flush(m_connection);
}

void X11InputPlatform::FollowKeyboardChanges() {
  // The server tells every client of a changed key map; nothing else arrives on this connection.
  bool changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
    changed = changed || (event->response_type & 0x7f) == XCB_MAPPING_NOTIFY;
    std::free(event);
  }
  if (changed) m_keyboard = X11Keyboard::Read(m_connection);
}

bool X11InputPlatform::PostKey(std::uint32_t keysym, bool down) {
  std::lock_guard lock(m_mutex);
  FollowKeyboardChanges();
  auto keyCode = m_keyboard.KeyCodeFor(keysym);
  if (!keyCode) return false;
  FakeInput(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keyCode, {});
  xcb_flush(m_connection);
  return true;
}

void X11InputPlatform::PostWheel(int steps) {
  std::uint8_t button = steps > 0 ? kWheelUp : kWheelDown;
  std::lock_guard lock(m_mutex);
  for (int i = 0; i < std::abs(steps); ++i) {
    FakeInput(XCB_BUTTON_PRESS, button, {});
    FakeInput(XCB_BUTTON_RELEASE, button, {});
  }
  xcb_flush(m_connection);
}

std::optional<bool> X11InputPlatform::CapsLock() {
  std::lock_guard lock(m_mutex);
  if (!m_hasXkb) return std::nullopt;
  auto state =
      Reply(xcb_xkb_get_state_reply(m_connection, xcb_xkb_get_state(m_connection, XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (!state) return std::nullopt;
  return (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
}

void X11InputPlatform::SetCapsLock(bool on) {
  std::lock_guard lock(m_mutex);
  if (!m_hasXkb) return;
  xcb_xkb_latch_lock_state(m_connection, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_LOCK,
                           on ? XCB_MOD_MASK_LOCK : 0, 0, 0, 0, 0, 0);
  xcb_flush(m_connection);
}

std::optional<InputPoint> X11InputPlatform::PointerLocationLocked() {
  auto reply = Reply(xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr));
  if (!reply) return std::nullopt;
  return InputPoint{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

std::optional<InputPoint> X11InputPlatform::PointerLocation() {
  std::lock_guard lock(m_mutex);
  return PointerLocationLocked();
}

void X11InputPlatform::WarpPointer(InputPoint at) {
  std::lock_guard lock(m_mutex);
  xcb_warp_pointer(m_connection, XCB_NONE, m_root, 0, 0, 0, 0, Coordinate(at.x), Coordinate(at.y));
  xcb_flush(m_connection);
}

std::optional<std::uint32_t> X11InputPlatform::WindowProperty(xcb_window_t window, xcb_atom_t property,
                                                              xcb_atom_t type) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  auto reply = Reply(xcb_get_property_reply(
      m_connection, xcb_get_property(m_connection, 0, window, property, type, 0, 1), nullptr));
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
  return value;
}

std::optional<FrontWindow> X11InputPlatform::ActiveWindow() {
  std::lock_guard lock(m_mutex);
  // A window manager names the active window; without one the input focus is the nearest thing.
  std::optional<std::uint32_t> window = WindowProperty(m_root, m_netActiveWindow, XCB_ATOM_WINDOW);
  if (!window || *window == XCB_NONE) {
    auto focus =
        Reply(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
        focus->focus == m_root) {
      return std::nullopt;
    }
    window = focus->focus;
  }
  FrontWindow front{*window, std::nullopt};
  if (auto pid = WindowProperty(*window, m_netWmPid, XCB_ATOM_CARDINAL)) front.pid = *pid;
  return front;
}

void X11InputPlatform::ActivateWindow(std::uint64_t window) {
  auto id = static_cast<xcb_window_t>(window);
  std::lock_guard lock(m_mutex);
  if (WindowProperty(m_root, m_netSupportingWmCheck, XCB_ATOM_WINDOW)) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = m_netActiveWindow;
    message.data.data32[0] = 2;  // from a pager-like tool: the window manager should obey
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(m_connection, 0, m_root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
  } else {
    xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
  }
  xcb_flush(m_connection);
}

std::optional<CursorImage> X11InputPlatform::CurrentCursorImage() {
  std::lock_guard lock(m_mutex);
  if (!m_hasXfixes) return std::nullopt;
  auto reply = Reply(
      xcb_xfixes_get_cursor_image_reply(m_connection, xcb_xfixes_get_cursor_image(m_connection), nullptr));
  if (!reply || reply->width == 0 || reply->height == 0) return std::nullopt;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  CursorImage image;
  image.width = reply->width;
  image.height = reply->height;
  image.xhot = reply->xhot;
  image.yhot = reply->yhot;
  image.argb.assign(pixels, pixels + count);
  return image;
}

std::optional<CursorImage> X11InputPlatform::StandardCursorImage(StandardCursor cursor) {
  return LoadThemeCursorImage(m_displayName, cursor);
}

std::optional<CursorImage> X11InputPlatform::CursorImageFile(const std::filesystem::path& file) {
  return LoadPngCursorImage(file);
}

bool X11InputPlatform::StartObserving(LocalInputHandler handler) {
  std::lock_guard lock(m_tapMutex);
  m_tap.reset();
  m_tap = X11EventTap::Open(m_displayName, std::move(handler));
  return m_tap != nullptr;
}

void X11InputPlatform::StopObserving() {
  std::unique_ptr<X11EventTap> tap;
  {
    std::lock_guard lock(m_tapMutex);
    tap = std::move(m_tap);
  }
}

}  // namespace ulmo
