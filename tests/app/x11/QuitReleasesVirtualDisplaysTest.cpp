#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/HubApplication.h"
#include "app/ModuleFactories.h"
#include "desk_protocol/WireBytes.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "tests/platform/capture/XDraw.h"

namespace ulmo::testing {
namespace {

// The program's own capture module on the test desktop: a headset's virtual display that is
// still up when the program quits (no disconnect came first) must not leave the screen grown.
TEST(QuitReleasesVirtualDisplays, TheScreenIsGivenBackWhenTheProgramQuitsWithADisplayUp) {
  if (!HaveTestDisplay()) GTEST_SKIP() << "no test X server with monitors";
  XDraw screen;
  ASSERT_TRUE(screen.ok());
  ASSERT_EQ(screen.ScreenWidth(), 3840);

  RecordingDeskHost host;
  auto capture = MakeModuleFactories().capture(host);
  ASSERT_TRUE(capture);
  std::vector<std::uint8_t> create(8);
  wire::WriteInt32(&create[0], 0);  // 1920x1080
  wire::WriteInt32(&create[4], 60);
  capture->ProcessIddEvent(302, create.data(), static_cast<std::int32_t>(create.size()));
  ASSERT_EQ(screen.ScreenWidth(), 3840 + 1920);

  HubApplication::Shutdown();
  EXPECT_EQ(screen.ScreenWidth(), 3840);
  capture.reset();  // the module's own release afterwards changes nothing
  EXPECT_EQ(screen.ScreenWidth(), 3840);
}

}  // namespace
}  // namespace ulmo::testing
