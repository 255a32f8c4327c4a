#pragma once

#include <cstdint>

#include <QRect>

struct xcb_connection_t;

namespace ulmo {

// A window that takes the pointer's clicks over its rectangle and draws nothing: on X11 an
// input-only window, which the server never paints, so no screen capture shows it and it
// covers no picture. Kept above every other window while shown (override-redirect: no window
// manager frames or moves it). Without an X11 display (the offscreen platform) it only records
// its state. Main thread only.
class InputShield {
 public:
  explicit InputShield(QRect area);
  ~InputShield();
  InputShield(const InputShield&) = delete;
  InputShield& operator=(const InputShield&) = delete;

  void MoveTo(QPoint topLeft);
  void Show();
  void Hide();
  bool IsShown() const { return m_shown; }
  QRect Area() const { return m_area; }
  // The X11 window; 0 without an X11 display.
  std::uint32_t NativeId() const { return m_window; }

 private:
  void Configure(bool raise);

  QRect m_area;
  bool m_shown = false;
  xcb_connection_t* m_connection = nullptr;
  std::uint32_t m_window = 0;
};

}  // namespace ulmo
