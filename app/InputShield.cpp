/*
 * Keeps an X11 input-only, override-redirect window over a rectangle, using the Qt application's
 * xcb connection. The constructor creates the window unmapped. If there is no X11 connection or no
 * root screen, m_connection stays null and every later call only updates m_area or m_shown. Show
 * maps the window and then raises it through Configure(true), while MoveTo only repositions it.
 * Each request is flushed at once.
 */
#include "app/InputShield.h"

#include <QGuiApplication>
#include <xcb/xcb.h>

namespace ulmo {

InputShield::InputShield(QRect area) : m_area(area) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  m_connection = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(m_connection);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (!screen) {
    // Clearing the connection turns every later X call into a no-op, and the destructor then has
    // no window to destroy.
    m_connection = nullptr;
    return;
  }
  m_window = xcb_generate_id(m_connection);
  // No event mask: a click on it is nobody's, so it reaches no window beneath.
  const std::uint32_t values[] = {1};
  // Depth 0 with the input-only class; the single value 1 turns on override-redirect, the only
  // attribute in the mask.
  xcb_create_window(m_connection, 0, m_window, screen->root, static_cast<std::int16_t>(area.x()),
                    static_cast<std::int16_t>(area.y()), static_cast<std::uint16_t>(area.width()),
                    static_cast<std::uint16_t>(area.height()), 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_flush(m_connection);
}

InputShield::~InputShield() {
  if (!m_connection) return;
  xcb_destroy_window(m_connection, m_window);
  xcb_flush(m_connection);
}

void InputShield::Configure(bool raise) {
  if (!m_connection) return;
  // xcb reads values in mask-bit order (x, y, stack mode); without raise only two bits are set, so
  // the third value is ignored.
  std::uint32_t values[] = {static_cast<std::uint32_t>(m_area.x()), static_cast<std::uint32_t>(m_area.y()),
                            XCB_STACK_MODE_ABOVE};
  std::uint16_t mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
  if (raise) mask |= XCB_CONFIG_WINDOW_STACK_MODE;
  xcb_configure_window(m_connection, m_window, mask, values);
  xcb_flush(m_connection);
}

void InputShield::MoveTo(QPoint topLeft) {
  m_area.moveTopLeft(topLeft);
  Configure(false);
}

void InputShield::Show() {
  // Recorded before the connection check, so IsShown is right even without a display.
  m_shown = true;
  if (!m_connection) return;
  xcb_map_window(m_connection, m_window);
  // Mapping first and then restacking puts the window above its siblings at the last stored
  // position.
  Configure(true);
}

void InputShield::Hide() {
  m_shown = false;
  if (!m_connection) return;
  xcb_unmap_window(m_connection, m_window);
  xcb_flush(m_connection);
}

}  // namespace ulmo
