#include "Shared/Encode/CombineVTCompressTool.h"

#include <algorithm>
#include <cstring>

#include "foundation/log/Log.h"

namespace ulmo {

std::optional<CombineVTCompressTool::Placement> CombineVTCompressTool::PlaceInCell(int slot, int width, int height) {
  if (!IsValidSlot(slot) || width <= 0 || height <= 0) return std::nullopt;
  Placement p;
  p.width = std::min(width, kCellWidth);
  p.height = std::min(height, kCellHeight);
  p.x = (slot % 2) * kCellWidth + kCellWidth - p.width;
  p.y = (slot / 2) * kCellHeight + kCellHeight - p.height;
  return p;
}

CombineVTCompressTool::CombineVTCompressTool(DeskHost* host, VideoSessionFactory sessionFactory, Clock& clock)
    : VTCompressTool(host, std::move(sessionFactory), clock), m_queue("com.ulmohub.combineencodedispatchqueue", clock) {
  g_timer = std::make_unique<RepeatingTimer>(m_queue, kTickInterval, [this] { SubmitCombinedFrame(); });
}

CombineVTCompressTool::~CombineVTCompressTool() {
  // The timer's work uses this object: it ends before anything of it goes.
  StopTimer();
  StopSession();
}

bool CombineVTCompressTool::CreateEncodeSession(std::int32_t, std::int32_t) {
  combineIOSurface = SurfaceRef::Adopt(HeapSurface::Make(combineTextureWidth, combineTextureHeight));
  if (!combineIOSurface || !MakeSession(combineTextureWidth, combineTextureHeight, 1000, static_cast<int>(kTickInterval.count()))) return false;
  g_timer->Start();
  // The first tick is due now, not one interval later; it waits for the frame being copied.
  m_queue.async([this] { SubmitCombinedFrame(); });
  return true;
}

void CombineVTCompressTool::EncodeFrame(CaptureFrameRecord record) {
  SurfaceRef surface = record.TakeSurface();
  if (!IsValidSlot(record.encodeSlot)) {
    LogRefusedSlot(record.encodeSlot);
    return;
  }
  std::lock_guard lock(mutex);
  if (m_stopped) {
    WriteUlmoDeskLog(LogLevel::error, "Mtl component are nil", "Encoder");
    return;
  }
  if (m_sessionFailed) return;
  if (!m_encodeSession && !CreateEncodeSession(combineTextureWidth, combineTextureHeight)) return;
  if (!surface) return;
  const auto place = PlaceInCell(record.encodeSlot, surface->Width(), surface->Height());
  if (place) {
    const std::size_t rowBytes = static_cast<std::size_t>(place->width) * 4;
    const std::size_t dstStride = combineIOSurface->BytesPerRow();
    std::uint8_t* dst = combineIOSurface->MutableBaseAddress() + static_cast<std::size_t>(place->y) * dstStride +
                        static_cast<std::size_t>(place->x) * 4;
    const std::uint8_t* src = surface->BaseAddress();
    for (int row = 0; row < place->height; ++row)
      std::memcpy(dst + row * dstStride, src + row * surface->BytesPerRow(), rowBytes);
  }
  UpdateRunningHeaderLocked(record);
}

void CombineVTCompressTool::SubmitCombinedFrame() {
  std::lock_guard lock(mutex);
  if (IsClosedLocked() || !m_encodeSession || !combineIOSurface) return;
  const BgraPicture picture{combineIOSurface->BaseAddress(), combineIOSurface->BytesPerRow(),
                            combineIOSurface->Width(), combineIOSurface->Height()};
  bool forced = false;
  SubmitLocked(picture, forced);
  if (forced) WriteUlmoDeskLog(LogLevel::info, "Set froce I frame to encoder", "CombineEncoder");
}

void CombineVTCompressTool::StopTimer() {
  g_timer->Stop();
  m_queue.Stop();
}

void CombineVTCompressTool::DoStop() {
  // No tick may start once the session is closed.
  StopTimer();
  VTCompressTool::DoStop();
  WriteUlmoDeskLog(LogLevel::info, "CombineVTCompressTool stop submitting", LOG_TAG);
}

}  // namespace ulmo
