#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "desk_protocol/Surface.h"
#include "platform/display/DisplayList.h"

struct xcb_connection_t;

namespace ulmo {

class ShmSurfacePool;

// Grabs a region of an X screen into a pool of shared-memory surfaces and tells whether the region
// changed since the last look. One connection of its own; used by one thread at a time.
class X11FrameGrabber {
 public:
  static constexpr int kPoolSize = 3;

  // Connects to the display (empty: $DISPLAY). Check IsReady() and Error().
  explicit X11FrameGrabber(const std::string& displayName = {});
  ~X11FrameGrabber();
  X11FrameGrabber(const X11FrameGrabber&) = delete;
  X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

  bool IsReady() const { return m_ready; }
  const std::string& Error() const { return m_error; }

  // The rectangle grabbed, in screen pixels; the pool is rebuilt when the size changes.
  bool SetRegion(const DisplayRect& region, std::string* error);
  // Whether anything was drawn inside the region since the last call (or since the grabber was made).
  bool TakeDamage();
  // One picture of the region, with the pointer drawn over it when asked; null while every
  // surface of the pool is still lent out, or on a server error.
  SurfaceRef Grab(bool drawCursor);
  int LentSurfaces() const;

 private:
  void DrawCursor(Surface& surface);

  xcb_connection_t* m_connection = nullptr;
  std::uint32_t m_root = 0;
  std::uint32_t m_damage = 0;
  std::uint32_t m_region = 0;
  bool m_ready = false;
  bool m_hasXFixes = false;
  std::string m_error;
  int m_x = 0, m_y = 0, m_width = 0, m_height = 0;
  std::shared_ptr<ShmSurfacePool> m_pool;
};

}  // namespace ulmo
