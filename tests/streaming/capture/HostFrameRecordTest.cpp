#include "desk_protocol/CaptureFrameRecord.h"
#include "tests/streaming/DeskHostFixture.h"

namespace ulmo::testing {
namespace {

// With no encoder to take it, a frame record's surface goes back at once, so a capture's pool of
// three is never held by records nobody reads.
TEST_F(DeskHostFixture, AFrameRecordThatNoEncoderTakesGivesItsSurfaceBack) {
  StartGranted(false);
  HeapSurface* surface = HeapSurface::Make(2, 2);
  CaptureFrameRecord record;
  record.surface = surface;
  surface->Retain();  // the record's reference
  auto bytes = record.Encode();
  service->SendModuleData(201, 1, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  EXPECT_EQ(surface->RetainCountForTesting(), 1);
  // A short record is no record: nothing is touched.
  service->SendModuleData(201, 1, bytes.data(), 95);
  EXPECT_EQ(surface->RetainCountForTesting(), 1);
  surface->Release();
}

}  // namespace
}  // namespace ulmo::testing
