#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ulmo {

// One captured picture in memory, 32-bit BGRA rows (blue, green, red, alpha in memory order).
// Reference counted by hand so one reference can travel inside a fixed-layout record: whoever
// holds a reference calls Release() exactly once. The last release hands the surface back to
// whoever made it (a capture pool takes its shared segment back; a heap surface deletes itself).
class Surface {
 public:
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  std::size_t BytesPerRow() const { return m_bytesPerRow; }
  const std::uint8_t* BaseAddress() const { return m_base; }
  std::uint8_t* MutableBaseAddress() { return m_base; }

  void Retain() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) OnLastRelease();
  }
  std::int32_t RetainCountForTesting() const { return m_refs.load(); }

 protected:
  // Starts with one reference, owned by the caller of the maker.
  Surface(int width, int height, std::size_t bytesPerRow, std::uint8_t* base)
      : m_width(width), m_height(height), m_bytesPerRow(bytesPerRow), m_base(base) {}
  virtual ~Surface() = default;
  // Called once, when the last reference goes. The default deletes the surface.
  virtual void OnLastRelease() { delete this; }
  // For pools that hand the same surface out again: back to one reference.
  void ResetReferences() { m_refs.store(1, std::memory_order_relaxed); }

 private:
  int m_width;
  int m_height;
  std::size_t m_bytesPerRow;
  std::uint8_t* m_base;
  std::atomic<std::int32_t> m_refs{1};
};

// A surface whose pixels live on the heap (fakes, tests, converted pictures).
class HeapSurface final : public Surface {
 public:
  // Rows are width * 4 bytes, zero-filled. The caller owns the one reference.
  static HeapSurface* Make(int width, int height);

 private:
  HeapSurface(int width, int height, std::vector<std::uint8_t> pixels);
  std::vector<std::uint8_t> m_pixels;
};

// Owns one reference; moves but never copies implicitly.
class SurfaceRef {
 public:
  SurfaceRef() = default;
  // Takes over a reference the caller already holds.
  static SurfaceRef Adopt(Surface* surface) { return SurfaceRef(surface); }
  // Takes a new reference.
  static SurfaceRef Share(Surface* surface) {
    if (surface) surface->Retain();
    return SurfaceRef(surface);
  }
  SurfaceRef(SurfaceRef&& other) noexcept : m_surface(std::exchange(other.m_surface, nullptr)) {}
  SurfaceRef& operator=(SurfaceRef&& other) noexcept {
    if (this != &other) {
      Reset();
      m_surface = std::exchange(other.m_surface, nullptr);
    }
    return *this;
  }
  ~SurfaceRef() { Reset(); }

  Surface* get() const { return m_surface; }
  Surface* operator->() const { return m_surface; }
  explicit operator bool() const { return m_surface != nullptr; }
  // Gives the reference up to the caller (for a record that carries it on).
  Surface* Detach() { return std::exchange(m_surface, nullptr); }
  void Reset() {
    if (Surface* s = std::exchange(m_surface, nullptr)) s->Release();
  }

 private:
  explicit SurfaceRef(Surface* surface) : m_surface(surface) {}
  Surface* m_surface = nullptr;
};

}  // namespace ulmo
