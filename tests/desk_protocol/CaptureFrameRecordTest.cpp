/*
 * Checks that CaptureFrameRecord encodes into a fixed 96-byte array and decodes back, and that
 * decoding refuses a buffer one byte short. Also checks that SurfaceRef counting calls a surface's
 * last-release hook once per cycle, including when the reference is detached into a record and
 * released there through TakeSurface.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "desk_protocol/CaptureFrameRecord.h"
#include "desk_protocol/Surface.h"

namespace ulmo {
namespace {

TEST(CaptureFrameRecord, EncodesEveryFieldAtItsOffset) {
  HeapSurface* surface = HeapSurface::Make(8, 2);
  CaptureFrameRecord r;
  r.captureHandle = 0x01020304;
  r.encodeHandle = 0x1112131415161718ULL;
  r.encodeSlot = 3;
  r.surface = surface;
  r.frameIndex = 0;
  r.captureFrameCount = 499;
  r.width = 1920;
  r.height = 1080;
  auto b = r.Encode();

  // Bytes not set below are expected to stay zero.
  std::array<std::uint8_t, 96> expected{};
  const std::uint8_t head[] = {0xe9, 0x03, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15,
                               0x14, 0x13, 0x12, 0x11, 3, 0, 0, 0};
  std::memcpy(expected.data(), head, sizeof head);
  expected[32] = 30;
  auto ptr = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(surface));
  // The surface pointer is expected at byte 40 as eight bytes, lowest byte first.
  for (int i = 0; i < 8; ++i) expected[40 + i] = static_cast<std::uint8_t>(ptr >> (8 * i));
  expected[56] = 0xf3;
  expected[57] = 0x01;
  expected[64] = 0x80;
  expected[65] = 0x07;
  expected[68] = 0x38;
  expected[69] = 0x04;
  EXPECT_EQ(b, expected);

  auto back = CaptureFrameRecord::Decode(b.data(), b.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->surface, surface);
  EXPECT_EQ(back->encodeHandle, r.encodeHandle);
  EXPECT_EQ(back->captureFrameCount, 499u);
  // Decoding 95 bytes must fail, one short of the record.
  EXPECT_FALSE(CaptureFrameRecord::Decode(b.data(), 95));
  // The decoded copy holds the same pointer, and taking it releases the surface's only reference.
  back->TakeSurface();  // releases the only reference
}

// A pool surface that counts its returns instead of deleting itself.
class CountingSurface : public Surface {
 public:
  explicit CountingSurface(int& returns) : Surface(2, 2, 8, m_pixels), m_returns(returns) {}
  // Resetting the references lets the same object be adopted again after its last release.
  void Reuse() { ResetReferences(); }

 protected:
  // Counting in place of deleting lets the test see each return while the object stays alive on
  // the stack.
  void OnLastRelease() override { ++m_returns; }

 private:
  std::uint8_t m_pixels[16] = {};
  int& m_returns;
};

TEST(SurfaceRef, LastReleaseReturnsTheSurfaceOnce) {
  int returns = 0;
  CountingSurface s(returns);
  {
    // Adopt takes over the existing reference and Share adds one, giving a count of 2.
    SurfaceRef a = SurfaceRef::Adopt(&s);
    SurfaceRef b = SurfaceRef::Share(&s);
    EXPECT_EQ(s.RetainCountForTesting(), 2);
    SurfaceRef c = std::move(b);
    // A moved-from reference is empty and tests false.
    EXPECT_FALSE(b);
    // Detach hands the reference out without releasing it, so the count stays at 2.
    Surface* carried = c.Detach();  // into a record
    CaptureFrameRecord record;
    record.surface = carried;
    record.TakeSurface();
    // The record's release drops the count to 1, held by a, so no return happens yet.
    EXPECT_EQ(returns, 0);
  }
  // Leaving the scope destroys a, the last reference, which triggers exactly one return.
  EXPECT_EQ(returns, 1);
  s.Reuse();
  // A fresh adopt after Reuse and an immediate Reset count a second return.
  SurfaceRef::Adopt(&s).Reset();
  EXPECT_EQ(returns, 2);
}

}  // namespace
}  // namespace ulmo
