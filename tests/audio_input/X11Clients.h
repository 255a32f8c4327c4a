#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ulmo::test {

// Another X client: a window over both test monitors that holds the focus and records every
// pointer and key event the server delivers to it, stamped when it was read.
class RecordingXClient {
 public:
  struct Event {
    std::uint8_t type = 0;  // XCB_MOTION_NOTIFY, XCB_BUTTON_PRESS, ...
    std::uint8_t detail = 0;
    std::int16_t x = 0, y = 0;
    std::uint16_t state = 0;
    std::chrono::steady_clock::time_point seen;
  };

  RecordingXClient();
  ~RecordingXClient();
  bool Ok() const { return m_ok; }
  xcb_window_t Window() const { return m_window; }
  xcb_connection_t* Connection() const { return m_connection; }

  // Waits until an event matches, up to the limit; true when one did. Matching events before it
  // stay in the record.
  bool WaitFor(const std::function<bool(const Event&)>& match,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  std::vector<Event> Take();
  void Focus();
  std::uint8_t KeyCodeOf(std::uint32_t keysym);
  xcb_atom_t Atom(const std::string& name);

 private:
  void Run();
  xcb_connection_t* m_connection = nullptr;
  xcb_window_t m_window = 0;
  bool m_ok = false;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
  bool m_stop = false;
  std::thread m_thread;
};

// The person at the computer: plays the server's own "Xvfb mouse" and "Xvfb keyboard" devices,
// whose events arrive with those devices as their source, unlike the core XTest devices'. The Xvfb
// mouse has three buttons, so the wheel turns on a second pointer of the user's ("ulmo-user"),
// which exists while this object does.
class LocalUser {
 public:
  LocalUser();
  ~LocalUser();
  bool Ok() const { return m_mouse != nullptr && m_keyboard != nullptr && m_wheel != nullptr; }
  void Move(int dx, int dy);
  void Button(unsigned button, bool down);
  void Key(std::uint32_t keysym, bool down);
  // Button 4 up, 5 down: one press and release.
  void Wheel(unsigned button);

 private:
  void* m_display = nullptr;  // Display*
  void* m_mouse = nullptr;    // XDevice*
  void* m_keyboard = nullptr;
  void* m_wheel = nullptr;
  int m_wheelMaster = 0;
};

// Windows of another client, each showing a cursor of the theme by its name.
class CursorWindows {
 public:
  CursorWindows();
  ~CursorWindows();
  bool Ok() const { return m_display != nullptr; }
  // A 200 x 200 window at (x, y) with the named cursor, raised above the others.
  void Add(int x, int y, const char* cursorName);

 private:
  void* m_display = nullptr;  // Display*
  std::vector<unsigned long> m_windows;
};

// Whether caps lock is on, as XKB tells another client.
bool CapsLockOn();

// Skips the test unless the test script's Xvfb with its two monitors is there.
bool HaveTestDisplay();

}  // namespace ulmo::test
