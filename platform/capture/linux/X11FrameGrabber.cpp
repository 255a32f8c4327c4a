/*
 * Grabs a screen region with MIT-SHM and tracks change with DAMAGE. The constructor connects and
 * checks that MIT-SHM, XFIXES and DAMAGE are present, then creates a damage object on the root
 * window and an empty XFIXES region to copy damage into. SetRegion validates the rectangle and
 * rebuilds the surface pool on a size change. TakeDamage drains events, moves the accumulated
 * damage into the region and tests it against the rectangle. Grab takes a pool surface, has the
 * server write the pixels into its segment, and optionally blends the cursor on top.
 */
#include "platform/capture/linux/X11FrameGrabber.h"

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/capture/linux/ShmSurfacePool.h"

namespace ulmo {
namespace {
// Frees an xcb reply with std::free when leaving scope; a null reply is fine, since free(nullptr)
// does nothing.
template <typename Reply>
struct Freed {
  Reply* p;
  ~Freed() { std::free(p); }
};
}  // namespace

X11FrameGrabber::X11FrameGrabber(const std::string& displayName) {
  int screenNumber = 0;
  // An empty name passes null, so xcb uses $DISPLAY and stores that display's screen number in
  // screenNumber.
  m_connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  // xcb_connect returns a connection object even on failure, so the error flag is checked, and the
  // destructor still disconnects it.
  if (xcb_connection_has_error(m_connection)) {
    m_error = "cannot connect to the X display";
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    m_error = "no X screen";
    return;
  }
  m_root = it.data->root;

  Freed<xcb_shm_query_version_reply_t> shm{
      xcb_shm_query_version_reply(m_connection, xcb_shm_query_version(m_connection), nullptr)};
  if (!shm.p) {
    m_error = "the X server has no MIT-SHM";
    return;
  }
  Freed<xcb_xfixes_query_version_reply_t> xfixes{
      xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 4, 0), nullptr)};
  m_hasXFixes = xfixes.p != nullptr;
  Freed<xcb_damage_query_version_reply_t> damage{
      xcb_damage_query_version_reply(m_connection, xcb_damage_query_version(m_connection, 1, 1), nullptr)};
  const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(m_connection, &xcb_damage_id);
  // XFIXES is required as well, because the damage is read back as an XFIXES region and the cursor
  // comes from XFIXES.
  if (!damage.p || !m_hasXFixes || !damageExt || !damageExt->present) {
    m_error = "the X server has no DAMAGE or XFIXES";
    return;
  }
  m_damage = xcb_generate_id(m_connection);
  xcb_damage_create(m_connection, m_damage, m_root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  m_region = xcb_generate_id(m_connection);
  xcb_xfixes_create_region(m_connection, m_region, 0, nullptr);
  // A new damage object starts out covering the whole screen: only later drawing counts.
  xcb_damage_subtract(m_connection, m_damage, XCB_NONE, XCB_NONE);
  // Flushes so the damage setup reaches the server before the first TakeDamage.
  xcb_flush(m_connection);
  m_ready = true;
}

X11FrameGrabber::~X11FrameGrabber() {
  // The pool holds this connection pointer, so it is released before the disconnect.
  m_pool.reset();
  if (m_connection) xcb_disconnect(m_connection);
}

bool X11FrameGrabber::SetRegion(const DisplayRect& region, std::string* error) {
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return false;
  };
  if (!m_ready) return fail(m_error.c_str());
  // These bounds fit the int16 origin and uint16 size of the get-image request; the !(x >= 1) form
  // also rejects NaN.
  if (!std::isfinite(region.x) || !std::isfinite(region.y) || !(region.width >= 1) || !(region.height >= 1) ||
      region.width > 32767 || region.height > 32767 || std::abs(region.x) > 32767 || std::abs(region.y) > 32767) {
    return fail("the region cannot be captured");
  }
  // Fractions are truncated: a width of 1920.7 becomes 1920.
  const int width = static_cast<int>(region.width), height = static_cast<int>(region.height);
  m_x = static_cast<int>(region.x);
  m_y = static_cast<int>(region.y);
  // Only a size change rebuilds the pool; moving the origin keeps it. The old pool is reset before
  // the new one is made.
  if (!m_pool || m_pool->Width() != width || m_pool->Height() != height) {
    m_pool.reset();
    m_pool = ShmSurfacePool::Make(m_connection, width, height, kPoolSize);
    if (!m_pool) return fail("no shared memory for the capture");
  }
  m_width = width;
  m_height = height;
  return true;
}

bool X11FrameGrabber::TakeDamage() {
  if (!m_ready) return false;
  // The events only say that damage exists; the damaged area itself is fetched below.
  while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) std::free(event);
  // Subtracting into m_region copies the damage there and empties the damage object, so the next
  // call sees only newer drawing.
  xcb_damage_subtract(m_connection, m_damage, XCB_NONE, m_region);
  Freed<xcb_xfixes_fetch_region_reply_t> reply{
      xcb_xfixes_fetch_region_reply(m_connection, xcb_xfixes_fetch_region(m_connection, m_region), nullptr)};
  if (!reply.p) return false;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.p);
  const int n = xcb_xfixes_fetch_region_rectangles_length(reply.p);
  for (int i = 0; i < n; ++i) {
    const auto& r = rects[i];
    // With a region at x 100, width 200 (columns 100..299), a rectangle at x 290, width 20
    // overlaps because 290 < 300 and 310 > 100.
    if (r.x < m_x + m_width && r.x + r.width > m_x && r.y < m_y + m_height && r.y + r.height > m_y) return true;
  }
  // Damage outside the region is dropped, since it was already subtracted.
  return false;
}

SurfaceRef X11FrameGrabber::Grab(bool drawCursor) {
  if (!m_ready || !m_pool) return {};
  // Adopt takes the single reference Acquire hands out; it is null while all surfaces are lent.
  SurfaceRef surface = SurfaceRef::Adopt(m_pool->Acquire());
  if (!surface) return {};
  auto* shm = static_cast<ShmSurfacePool::ShmSurface*>(surface.get());
  Freed<xcb_shm_get_image_reply_t> reply{xcb_shm_get_image_reply(
      m_connection,
      xcb_shm_get_image(m_connection, m_root, static_cast<std::int16_t>(m_x), static_cast<std::int16_t>(m_y),
                        static_cast<std::uint16_t>(m_width), static_cast<std::uint16_t>(m_height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, shm->Segment(), 0),
      nullptr)};
  // On failure the surface is dropped here and returns to the pool on its last release.
  if (!reply.p) return {};
  if (drawCursor && m_hasXFixes) DrawCursor(*surface.get());
  return surface;
}

void X11FrameGrabber::DrawCursor(Surface& surface) {
  Freed<xcb_xfixes_get_cursor_image_reply_t> cursor{
      xcb_xfixes_get_cursor_image_reply(m_connection, xcb_xfixes_get_cursor_image(m_connection), nullptr)};
  if (!cursor.p) return;
  const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cursor.p);
  // With the cursor at 500,300, hotspot 4,4 and region origin 100,50, the image starts at 396,246
  // in the surface.
  const int left = cursor.p->x - cursor.p->xhot - m_x;
  const int top = cursor.p->y - cursor.p->yhot - m_y;
  for (int cy = 0; cy < cursor.p->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= surface.Height()) continue;
    std::uint8_t* row = surface.MutableBaseAddress() + static_cast<std::size_t>(y) * surface.BytesPerRow();
    for (int cx = 0; cx < cursor.p->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= surface.Width()) continue;
      const std::uint32_t p = argb[cy * cursor.p->width + cx];
      // Alpha is the top byte; fully transparent pixels leave the surface untouched.
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
      // The cursor image is premultiplied: out = src + dst * (1 - a).
      for (int c = 0; c < 3; ++c) {
        // Shifts 0, 8 and 16 give blue, green and red, in the order of the BGRA bytes. With a=128,
        // src 100 and dst 200, the result is 100 + 200*127/255 = 199.
        const std::uint32_t src = (p >> (8 * c)) & 0xFF;
        px[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + px[c] * (255 - a) / 255));
      }
    }
  }
}

// Zero while no pool exists.
int X11FrameGrabber::LentSurfaces() const { return m_pool ? m_pool->LentCount() : 0; }

}  // namespace ulmo
