#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "desk_protocol/Surface.h"

struct xcb_connection_t;

namespace ulmo {

// A fixed number of BGRA surfaces in System V shared memory that the X server writes into. A
// surface is lent with one reference and comes back on its last release; while every surface is
// lent, no more can be taken, which bounds how many frames a slow consumer holds.
class ShmSurfacePool {
 public:
  class ShmSurface;

  // None when shared memory cannot be had or the server does not take it.
  static std::shared_ptr<ShmSurfacePool> Make(xcb_connection_t* connection, int width, int height, int count);
  ~ShmSurfacePool();

  // A free surface (the caller owns its one reference) with its server segment; null while all are lent.
  ShmSurface* Acquire();
  // Segments out on loan now.
  int LentCount() const;
  int Width() const { return m_width; }
  int Height() const { return m_height; }

 private:
  struct State;
  ShmSurfacePool(int width, int height) : m_width(width), m_height(height) {}

  int m_width;
  int m_height;
  xcb_connection_t* m_connection = nullptr;
  std::shared_ptr<State> m_state;
};

class ShmSurfacePool::ShmSurface final : public Surface {
 public:
  std::uint32_t Segment() const { return m_segment; }

 private:
  friend class ShmSurfacePool;
  ShmSurface(int width, int height, std::uint8_t* base, std::uint32_t segment, std::shared_ptr<State> pool)
      : Surface(width, height, static_cast<std::size_t>(width) * 4, base), m_segment(segment), m_pool(std::move(pool)) {}
  ~ShmSurface() override;
  void OnLastRelease() override;

  std::uint32_t m_segment;
  std::shared_ptr<State> m_pool;
};

}  // namespace ulmo
