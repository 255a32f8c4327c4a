#pragma once

namespace ulmo::test {

// The X server's core pointer driven through XTest, on a connection of its own (Xlib's headers
// stay out of the tests, whose names they would clash with).
class XPointer {
 public:
  XPointer();
  ~XPointer();
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;

  bool Connected() const { return m_display != nullptr; }
  // Moves to x, y of the screen and presses and releases the first button; returns once the server
  // has taken the events.
  void Click(int x, int y);

 private:
  void* m_display = nullptr;
};

}  // namespace ulmo::test
