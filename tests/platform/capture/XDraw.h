#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace ulmo::testing {

// Draws filled rectangles straight onto the root window of the test X server ($DISPLAY).
class XDraw {
 public:
  XDraw() {
    m_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_connection)) return;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    m_gc = xcb_generate_id(m_connection);
    xcb_create_gc(m_connection, m_gc, m_root, 0, nullptr);
    m_ok = true;
  }
  ~XDraw() { xcb_disconnect(m_connection); }
  bool ok() const { return m_ok; }

  // The root window's (the screen's) width, which virtual displays may grow.
  int ScreenWidth() {
    auto* reply = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr);
    const int width = reply ? reply->width : 0;
    std::free(reply);
    return width;
  }

  // A 24-bit 0xRRGGBB colour; returns once the server has drawn it.
  void Fill(int x, int y, int width, int height, std::uint32_t rgb) {
    xcb_change_gc(m_connection, m_gc, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(m_connection, m_root, m_gc, 1, &r);
    std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
  }

 private:
  xcb_connection_t* m_connection = nullptr;
  xcb_window_t m_root = 0;
  xcb_gcontext_t m_gc = 0;
  bool m_ok = false;
};

// The colour of one captured BGRA pixel as 0xRRGGBB.
inline std::uint32_t PixelAt(const std::uint8_t* base, std::size_t bytesPerRow, int x, int y) {
  const std::uint8_t* p = base + static_cast<std::size_t>(y) * bytesPerRow + static_cast<std::size_t>(x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

inline bool HaveTestDisplay() { return std::getenv("DISPLAY") && std::getenv("ULMO_TEST_MONITORS"); }

}  // namespace ulmo::testing
