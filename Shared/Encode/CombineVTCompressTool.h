#pragma once

#include <array>
#include <memory>
#include <optional>

#include "Shared/Encode/VTCompressTool.h"
#include "foundation/runtime/BandWorkers.h"
#include "foundation/runtime/RepeatingTimer.h"
#include "foundation/runtime/SerialQueue.h"

namespace ulmo {

// Up to four captures, one per encode slot, share one 3872 x 2160 picture of four 1936 x 1080
// cells; a 33 ms timer copies the latest capture of each slot into its cell and encodes the whole
// picture.
class CombineVTCompressTool final : public VTCompressTool {
 public:
  static constexpr int combineTextureWidth = 3872;
  static constexpr int combineTextureHeight = 2160;
  static constexpr int kCellWidth = 1936;
  static constexpr int kCellHeight = 1080;
  static constexpr std::chrono::milliseconds kTickInterval{33};

  // Where a w x h frame lands in its slot's cell, against the cell's right and bottom edges;
  // a larger frame is clipped to the cell (its top-left part is kept). None for a slot outside
  // 0-3 or an empty frame.
  struct Placement {
    int x, y;           // top-left in the combined picture
    int width, height;  // pixels copied
  };
  static std::optional<Placement> PlaceInCell(int slot, int width, int height);

  CombineVTCompressTool(DeskHost* host, VideoSessionFactory sessionFactory, Clock& clock = SystemClock::Instance());
  ~CombineVTCompressTool() override;

  void EncodeFrame(CaptureFrameRecord record) override;
  void DoStop() override;
  // The timer's work: encodes the combined picture as it stands.
  void SubmitCombinedFrame();

 protected:
  bool CreateEncodeSession(std::int32_t width, std::int32_t height) override;

 private:
  void StopTimer();
  // Rows [firstRow, endRow) of the frame's placement in its cell.
  static void CopyIntoCell(const Surface& from, int slot, Surface& picture, int firstRow, int endRow);

  SerialQueue m_queue;
  BandWorkers m_copiers;  // share out a tick's copies by bands of rows
  std::unique_ptr<RepeatingTimer> g_timer;
  SurfaceRef combineIOSurface;  // guarded by mutex; its pixels are written on m_queue only
  // The latest capture of each slot not yet taken by a tick; guarded by mutex.
  std::array<SurfaceRef, EncodeDataHeader::kSlots> m_latest;
};

}  // namespace ulmo
