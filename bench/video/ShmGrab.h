#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "desk_protocol/Surface.h"
#include "foundation/runtime/Prefault.h"

namespace ulmo::bench {

// One shared-memory segment the X server writes a region of the root window into: a grab costs
// one request and no copy on this side.
class ShmGrab {
 public:
  ShmGrab(int width, int height) : m_width(width), m_height(height) {
    m_conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_conn)) return;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
    m_shmId = shmget(IPC_PRIVATE, static_cast<std::size_t>(width) * height * 4, IPC_CREAT | 0600);
    if (m_shmId < 0) return;
    m_base = static_cast<std::uint8_t*>(shmat(m_shmId, nullptr, 0));
    shmctl(m_shmId, IPC_RMID, nullptr);  // gone once both sides detach
    // As the capture's segment pool does.
    if (m_base != reinterpret_cast<std::uint8_t*>(-1)) Prefault(m_base, static_cast<std::size_t>(width) * height * 4);
    m_seg = xcb_generate_id(m_conn);
    xcb_shm_attach(m_conn, m_seg, static_cast<std::uint32_t>(m_shmId), 0);
    m_ok = m_base != reinterpret_cast<std::uint8_t*>(-1);
  }
  ~ShmGrab() {
    if (m_ok) {
      xcb_shm_detach(m_conn, m_seg);
      xcb_flush(m_conn);
      shmdt(m_base);
    }
    xcb_disconnect(m_conn);
  }
  bool Ok() const { return m_ok; }
  bool Grab() {
    auto cookie = xcb_shm_get_image(m_conn, m_root, 0, 0, static_cast<std::uint16_t>(m_width),
                                    static_cast<std::uint16_t>(m_height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_seg, 0);
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(m_conn, cookie, nullptr);
    const bool ok = reply != nullptr;
    std::free(reply);
    return ok;
  }
  std::uint8_t* Base() const { return m_base; }
  xcb_connection_t* Connection() const { return m_conn; }
  xcb_window_t Root() const { return m_root; }
  xcb_shm_seg_t Segment() const { return m_seg; }

 private:
  int m_width, m_height;
  xcb_connection_t* m_conn = nullptr;
  xcb_window_t m_root = 0;
  int m_shmId = -1;
  std::uint8_t* m_base = nullptr;
  xcb_shm_seg_t m_seg = 0;
  bool m_ok = false;
};

// The grabbed segment as a surface; the segment is reused, so the last release does nothing.
class ShmSurface final : public Surface {
 public:
  ShmSurface(int w, int h, std::uint8_t* base) : Surface(w, h, static_cast<std::size_t>(w) * 4, base) {}
  void Rearm() { ResetReferences(); }

 private:
  void OnLastRelease() override {}
};

}  // namespace ulmo::bench
