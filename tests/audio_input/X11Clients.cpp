/*
 * Provides separate X clients for the input tests. RecordingXClient maps a focused
 * override-redirect window over both monitors; its background thread reads key, button and motion
 * events into a mutex-guarded list, which WaitFor and Take read from the test thread. LocalUser
 * adds an extra master pointer and drives the server's Xvfb mouse and keyboard, plus that master's
 * XTest pointer, through XTest. CursorWindows maps windows that show named theme cursors.
 * CapsLockOn and HaveTestDisplay are standalone checks, and CapsLockOn opens its own connection on
 * each call.
 */
#include "tests/audio_input/X11Clients.h"

#include <X11/XKBlib.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/input/linux/X11Keyboard.h"

namespace ulmo::test {

RecordingXClient::RecordingXClient() {
  // A null display name means the DISPLAY variable is used. On a connection error the constructor
  // returns with m_ok false and no thread started, so the destructor has nothing to join.
  m_connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(m_connection)) return;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
  m_window = xcb_generate_id(m_connection);
  // XCB value lists follow the ascending bit order of the mask, so the override-redirect value 1
  // comes before the event mask, matching the CW flags passed below.
  std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                   XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
  // At 3840 by 1080 from the origin, the window spans both 1920-wide monitors, so any pointer
  // position on either screen lands in it.
  xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 3840, 1080, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(m_connection, m_window);
  Focus();
  m_ok = true;
  m_thread = std::thread([this] { Run(); });
}

RecordingXClient::~RecordingXClient() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  // The thread is joined before the disconnect so that Run never uses a closed connection.
  if (m_thread.joinable()) m_thread.join();
  if (m_connection) xcb_disconnect(m_connection);
}

void RecordingXClient::Focus() {
  xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_PARENT, m_window, XCB_CURRENT_TIME);
  // The reply round trip makes the server handle the focus request before Focus returns. The reply
  // itself is discarded, and std::free of a null reply does nothing.
  std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

void RecordingXClient::Run() {
  pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
  while (true) {
    {
      std::lock_guard lock(m_mutex);
      if (m_stop) return;
    }
    // The 20 ms timeout bounds how long the thread takes to notice m_stop. Incoming data also ends
    // the wait early.
    poll(&fd, 1, 20);
    while (xcb_generic_event_t* e = xcb_poll_for_event(m_connection)) {
      Event ev;
      // Masking with 0x7f clears the bit X sets on events sent with SendEvent, so synthetic events
      // are classified like real ones.
      ev.type = e->response_type & 0x7f;
      ev.seen = std::chrono::steady_clock::now();
      // Only the five codes from key press to motion notify are recorded; every other event is
      // just freed.
      if (ev.type >= XCB_KEY_PRESS && ev.type <= XCB_MOTION_NOTIFY) {
        // Key, button and motion events share one layout.
        auto* input = reinterpret_cast<xcb_key_press_event_t*>(e);
        ev.detail = input->detail;
        ev.x = input->root_x;
        ev.y = input->root_y;
        ev.state = input->state;
        std::lock_guard lock(m_mutex);
        m_events.push_back(ev);
        m_cv.notify_all();
      }
      std::free(e);
    }
    // After a connection error the thread ends, but events already recorded stay readable.
    if (xcb_connection_has_error(m_connection)) return;
  }
}

bool RecordingXClient::WaitFor(const std::function<bool(const Event&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  std::size_t checked = 0;
  return m_cv.wait_for(lock, limit, [&] {
    // checked survives repeated predicate calls within one WaitFor, so each event reaches match
    // exactly once. A matcher that counts, such as one waiting for the second release, relies on
    // this. wait_for checks before its first wait and on timeout returns the last result.
    for (; checked < m_events.size(); ++checked)
      if (match(m_events[checked])) return true;
    return false;
  });
}

std::vector<RecordingXClient::Event> RecordingXClient::Take() {
  std::lock_guard lock(m_mutex);
  // Leaves the record empty, and the next WaitFor starts scanning again from index zero.
  return std::exchange(m_events, {});
}

std::uint8_t RecordingXClient::KeyCodeOf(std::uint32_t keysym) {
  // Returns 0 when no keycode produces the keysym.
  return X11Keyboard::Read(m_connection).KeyCodeFor(keysym).value_or(0);
}

xcb_atom_t RecordingXClient::Atom(const std::string& name) {
  // only_if_exists 0 makes the server create the atom if it does not exist yet. A missing reply
  // yields atom 0.
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(m_connection,
                            xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                            nullptr),
      &std::free);
  return reply ? reply->atom : 0;
}

LocalUser::LocalUser() {
  Display* display = XOpenDisplay(nullptr);
  m_display = display;
  // With no display every device stays null, so Ok is false and the destructor returns early.
  if (display == nullptr) return;
  XIAddMasterInfo add{};
  add.type = XIAddMaster;
  add.name = const_cast<char*>("ulmo-user");
  add.send_core = True;
  add.enable = True;
  // Adding a master creates a pointer and keyboard pair named from "ulmo-user", each with its own
  // XTEST slave. The searches below look for those names.
  XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  // XSync makes the new master exist before the device query below.
  XSync(display, False);
  int masters = 0;
  XIDeviceInfo* info = XIQueryDevice(display, XIAllMasterDevices, &masters);
  for (int i = 0; i < masters; ++i)
    if (std::string(info[i].name) == "ulmo-user pointer") m_wheelMaster = info[i].deviceid;
  XIFreeDeviceInfo(info);
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(display, &count);
  for (int i = 0; i < count; ++i) {
    std::string name = devices[i].name ? devices[i].name : "";
    // Devices are matched by exact name; any that is not found stays null and makes Ok false.
    if (name == "Xvfb mouse") m_mouse = XOpenDevice(display, devices[i].id);
    if (name == "Xvfb keyboard") m_keyboard = XOpenDevice(display, devices[i].id);
    if (name == "ulmo-user XTEST pointer") m_wheel = XOpenDevice(display, devices[i].id);
  }
  if (devices) XFreeDeviceList(devices);
}

LocalUser::~LocalUser() {
  auto* display = static_cast<Display*>(m_display);
  if (display == nullptr) return;
  if (m_mouse) XCloseDevice(display, static_cast<XDevice*>(m_mouse));
  if (m_keyboard) XCloseDevice(display, static_cast<XDevice*>(m_keyboard));
  if (m_wheel) XCloseDevice(display, static_cast<XDevice*>(m_wheel));
  if (m_wheelMaster != 0) {
    XIRemoveMasterInfo remove{};
    remove.type = XIRemoveMaster;
    remove.deviceid = m_wheelMaster;
    // XIFloating leaves the removed master's slaves floating rather than attaching them to another
    // master.
    remove.return_mode = XIFloating;
    XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
    XSync(display, False);
  }
  XCloseDisplay(display);
}

void LocalUser::Move(int dx, int dy) {
  auto* display = static_cast<Display*>(m_display);
  int axes[2] = {dx, dy};
  // True marks the motion as relative, and axes 0 and 1 carry dx and dy. XSync returns only after
  // the server has handled the event.
  XTestFakeDeviceMotionEvent(display, static_cast<XDevice*>(m_mouse), True, 0, axes, 2, CurrentTime);
  XSync(display, False);
}

void LocalUser::Button(unsigned button, bool down) {
  auto* display = static_cast<Display*>(m_display);
  XTestFakeDeviceButtonEvent(display, static_cast<XDevice*>(m_mouse), button, down ? True : False, nullptr, 0,
                             CurrentTime);
  XSync(display, False);
}

void LocalUser::Wheel(unsigned button) {
  auto* display = static_cast<Display*>(m_display);
  auto* device = static_cast<XDevice*>(m_wheel);
  XTestFakeDeviceButtonEvent(display, device, button, True, nullptr, 0, CurrentTime);
  // A wheel step is a press and release on the extra master's XTest pointer rather than on the
  // Xvfb mouse.
  XTestFakeDeviceButtonEvent(display, device, button, False, nullptr, 0, CurrentTime);
  XSync(display, False);
}

void LocalUser::Key(std::uint32_t keysym, bool down) {
  auto* display = static_cast<Display*>(m_display);
  // XKeysymToKeycode yields 0 when no keycode produces the keysym.
  KeyCode code = XKeysymToKeycode(display, keysym);
  XTestFakeDeviceKeyEvent(display, static_cast<XDevice*>(m_keyboard), code, down ? True : False, nullptr, 0,
                          CurrentTime);
  XSync(display, False);
}

CursorWindows::CursorWindows() { m_display = XOpenDisplay(nullptr); }

CursorWindows::~CursorWindows() {
  auto* display = static_cast<Display*>(m_display);
  if (display == nullptr) return;
  for (auto w : m_windows) XDestroyWindow(display, w);
  XCloseDisplay(display);
}

void CursorWindows::Add(int x, int y, const char* cursorName) {
  auto* display = static_cast<Display*>(m_display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // The cursor is looked up by name in the current theme. Override-redirect keeps a window manager
  // from moving or decorating the window.
  attributes.cursor = XcursorLibraryLoadCursor(display, cursorName);
  Window w = XCreateWindow(display, DefaultRootWindow(display), x, y, 200, 200, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWCursor, &attributes);
  XMapRaised(display, w);
  XSync(display, False);
  m_windows.push_back(w);
}

bool CapsLockOn() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XkbStateRec state{};
  // XkbUseCoreKbd reads the core keyboard's state as the server holds it at this moment.
  XkbGetState(display, XkbUseCoreKbd, &state);
  XCloseDisplay(display);
  return (state.locked_mods & LockMask) != 0;
}

bool HaveTestDisplay() {
  const char* monitors = std::getenv("ULMO_TEST_MONITORS");
  // Both variables must be set, and the monitor list only needs to contain "ulmo-second" somewhere
  // as a substring.
  return std::getenv("DISPLAY") != nullptr && monitors != nullptr && std::string(monitors).find("ulmo-second") != std::string::npos;
}

}  // namespace ulmo::test
