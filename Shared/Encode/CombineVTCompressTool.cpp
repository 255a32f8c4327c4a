#include "Shared/Encode/CombineVTCompressTool.h"

#include <algorithm>
#include <array>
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
    : VTCompressTool(host, std::move(sessionFactory), clock),
      m_queue("com.ulmohub.combineencodedispatchqueue", clock),
      m_copiers("ulmocombine", BandWorkers::WorkersFor(4)) {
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
  // Kept, not copied: captures come at up to 60 a second while the picture is taken every 33 ms,
  // so only the latest of each slot is copied, at the tick that takes it. The one it replaces goes
  // back to its capture now.
  m_latest[static_cast<std::size_t>(record.encodeSlot)] = std::move(surface);
  UpdateRunningHeaderLocked(record);
}

void CombineVTCompressTool::CopyIntoCell(const Surface& from, int slot, Surface& picture, int firstRow, int endRow) {
  const auto place = PlaceInCell(slot, from.Width(), from.Height());
  if (!place) return;
  endRow = std::min(endRow, place->height);
  const std::size_t rowBytes = static_cast<std::size_t>(place->width) * 4;
  const std::size_t dstStride = picture.BytesPerRow();
  std::uint8_t* dst =
      picture.MutableBaseAddress() + static_cast<std::size_t>(place->y) * dstStride + static_cast<std::size_t>(place->x) * 4;
  const std::uint8_t* src = from.BaseAddress();
  for (int row = firstRow; row < endRow; ++row)
    std::memcpy(dst + row * dstStride, src + row * from.BytesPerRow(), rowBytes);
}

void CombineVTCompressTool::SubmitCombinedFrame() {
  std::array<SurfaceRef, EncodeDataHeader::kSlots> latest;
  SurfaceRef picture;
  {
    std::lock_guard lock(mutex);
    if (IsClosedLocked() || !m_encodeSession || !combineIOSurface) return;
    latest.swap(m_latest);
    picture = SurfaceRef::Share(combineIOSurface.get());
  }
  // Outside the lock, so the captures handing in frames meanwhile do not wait for the copies; only
  // this queue writes the picture. Each band copies its share of the rows of every cell.
  const int bands = static_cast<int>(m_copiers.Workers()) + 1;
  const int bandRows = (kCellHeight + bands - 1) / bands;
  m_copiers.Run(bands, [&](int band) {
    for (std::size_t slot = 0; slot < latest.size(); ++slot)
      if (latest[slot])
        CopyIntoCell(*latest[slot].get(), static_cast<int>(slot), *picture.get(), band * bandRows, (band + 1) * bandRows);
  });
  for (auto& surface : latest) surface.Reset();
  std::lock_guard lock(mutex);
  if (IsClosedLocked() || !m_encodeSession || combineIOSurface.get() != picture.get()) return;
  const BgraPicture bgra{picture->BaseAddress(), picture->BytesPerRow(), picture->Width(), picture->Height()};
  bool forced = false;
  SubmitLocked(bgra, forced);
  if (forced) WriteUlmoDeskLog(LogLevel::info, "Set froce I frame to encoder", "CombineEncoder");
}

void CombineVTCompressTool::StopTimer() {
  g_timer->Stop();
  m_queue.Stop();
}

void CombineVTCompressTool::DoStop() {
  // No tick may start once the session is closed.
  StopTimer();
  m_copiers.Stop();
  VTCompressTool::DoStop();
  std::array<SurfaceRef, EncodeDataHeader::kSlots> held;
  {
    std::lock_guard lock(mutex);
    held.swap(m_latest);
    // The picture (33 MB) is not needed until a session is made again.
    combineIOSurface.Reset();
  }
  WriteUlmoDeskLog(LogLevel::info, "CombineVTCompressTool stop submitting", LOG_TAG);
}

}  // namespace ulmo
