// The reference count saturates at the largest UInt32 instead of wrapping to zero. Reaching it
// takes four billion calls, so this case runs in its own executable with a long time limit.

#include <gtest/gtest.h>

#include <limits>

#include "DriverHost.h"

namespace ulmo_audio_test {
namespace {

TEST(ReferenceCount, StopsAtTheLargestCount) {
  FakeHost host;
  LoadedDriver driver;
  driver.Start(host);  // the query took the first reference
  auto& ops = driver.Ops();
  constexpr ULONG kMax = std::numeric_limits<ULONG>::max();
  ULONG count = 1;
  while (count < kMax) count = ops.AddRef(driver.Ref());
  EXPECT_EQ(ops.AddRef(driver.Ref()), kMax);
  void* out = nullptr;
  EXPECT_EQ(ops.QueryInterface(driver.Ref(), IUnknownUUID, &out), 0);
  EXPECT_EQ(ops.Release(driver.Ref()), kMax - 1) << "still counting down from the top";
}

}  // namespace
}  // namespace ulmo_audio_test
