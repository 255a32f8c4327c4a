#pragma once

#include <cstdint>

#include "desk_protocol/CaptureFrameRecord.h"
#include "desk_protocol/Surface.h"

namespace ulmo::testing {

// Pictures with the texture of what the encoders see: a desktop (flat windows, thin text-like
// strokes, a moving pointer) or full motion (a moving gradient with fine detail everywhere).
inline void PaintDesktop(Surface& s, int frame) {
  std::uint8_t* base = s.MutableBaseAddress();
  for (int y = 0; y < s.Height(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(base + y * s.BytesPerRow());
    for (int x = 0; x < s.Width(); ++x) {
      std::uint32_t px = 0xff3a6ea5;  // wallpaper
      if (x > s.Width() / 8 && x < s.Width() * 5 / 8 && y > s.Height() / 8 && y < s.Height() * 3 / 4) {
        px = 0xfff0f0f0;  // a window with lines of "text"
        if ((y / 6) % 3 == 0 && ((x * 7 + y) / 5) % 4 != 0) px = 0xff202020;
      }
      const int px0 = (frame * 7) % s.Width(), py0 = (frame * 3) % s.Height();
      if (x >= px0 && x < px0 + 12 && y >= py0 && y < py0 + 18) px = 0xffffffff;  // the pointer
      row[x] = px;
    }
  }
}

inline void PaintMotion(Surface& s, int frame) {
  std::uint8_t* base = s.MutableBaseAddress();
  std::uint32_t seed = 0x9e3779b9u * static_cast<std::uint32_t>(frame + 1);
  for (int y = 0; y < s.Height(); ++y) {
    std::uint8_t* row = base + y * s.BytesPerRow();
    for (int x = 0; x < s.Width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>(seed >> 30) - 2;  // fine detail the encoder must spend bits on
      const int t = frame * 4;
      row[4 * x + 0] = static_cast<std::uint8_t>(((x + t) & 255) / 2 + 64 + grain);
      row[4 * x + 1] = static_cast<std::uint8_t>(((y + t) & 255) / 2 + 64 + grain);
      row[4 * x + 2] = static_cast<std::uint8_t>(((x + y - t) & 255) / 2 + 64 + grain);
      row[4 * x + 3] = 255;
    }
  }
}

inline void PaintSolid(Surface& s, std::uint32_t bgra) {
  for (int y = 0; y < s.Height(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(s.MutableBaseAddress() + y * s.BytesPerRow());
    for (int x = 0; x < s.Width(); ++x) row[x] = bgra;
  }
}

// A frame record holding one new reference to the surface.
inline CaptureFrameRecord RecordFor(Surface* s, std::uint64_t encodeHandle, int slot = 0, int captureHandle = 7) {
  CaptureFrameRecord r;
  r.captureHandle = captureHandle;
  r.encodeHandle = encodeHandle;
  r.encodeSlot = slot;
  if (s) s->Retain();
  r.surface = s;
  r.width = s ? s->Width() : 0;
  r.height = s ? s->Height() : 0;
  return r;
}

}  // namespace ulmo::testing
