/*
 * Makes heap surfaces whose zero-filled pixel buffer belongs to the surface itself and is deleted
 * with it on the last release.
 */
#include "desk_protocol/Surface.h"

namespace ulmo {

HeapSurface::HeapSurface(int width, int height, std::vector<std::uint8_t> pixels)
    : Surface(width, height, static_cast<std::size_t>(width) * 4, pixels.data()), m_pixels(std::move(pixels)) {}

HeapSurface* HeapSurface::Make(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  // Four bytes per pixel with no row padding, so a 2 by 3 picture gets 24 bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return new HeapSurface(width, height, std::move(pixels));
}

}  // namespace ulmo
