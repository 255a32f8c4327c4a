/*
 * Owns a private X connection for its lifetime and fakes clicks through XTest on it; Click does
 * nothing if the connection failed to open.
 */
#include "tests/windows/x11/XPointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace ulmo::test {

XPointer::XPointer() : m_display(XOpenDisplay(nullptr)) {}

XPointer::~XPointer() {
  if (m_display) XCloseDisplay(static_cast<Display*>(m_display));
}

void XPointer::Click(int x, int y) {
  auto* display = static_cast<Display*>(m_display);
  if (!display) return;
  // Screen -1 moves within the screen the pointer is on.
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
}

}  // namespace ulmo::test
