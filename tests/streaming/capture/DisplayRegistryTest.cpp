/*
 * Tests of virtual-display bookkeeping, run through the capture module fixture. They cover the
 * three-display limit, how names and serial numbers continue, refusals and frame-rate checks, and
 * the size for each monitor type. They also cover list order, which displays stream, list
 * failures, mirror configuration, and the bounded wait for a new display's size before capture.
 * Replies come from host.Take and are compared with the CaptureRecords builders.
 */
#include "streaming/capture/CaptureRecords.h"
#include "tests/streaming/capture/CaptureModuleFixture.h"

namespace ulmo::testing {
namespace {

using DisplayRegistryTest = CaptureModuleTest;

TEST_F(DisplayRegistryTest, ThreeDisplaysAtMostAndNamesAndSerialsGoOnAfterRelease) {
  for (int i = 0; i < 3; ++i) EXPECT_NE(CreateMonitor(0), 0u);
  std::vector<std::uint8_t> bytes(8);
  wire::WriteInt32(&bytes[0], 2);
  wire::WriteInt32(&bytes[4], 30);
  // This is a fourth creation, requested with type 2 at 30 fps.
  Idd(302, bytes);
  auto sent = host.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dataType, 1304);
  EXPECT_EQ(sent[0].dataChannel, 1);
  // The refusal reply echoes the requested type 2 and rate 30, with display 0.
  EXPECT_EQ(sent[0].bytes, Bytes(capture::CreateMonitorReply(1003, 0, 2, 30)));
  EXPECT_EQ(Logged("Max display count reached"), 1u);
  EXPECT_EQ(displays.VirtualEntries().size(), 3u);

  module->ReleaseAllCaptures();
  // Releasing all captures also removes every virtual display.
  EXPECT_TRUE(displays.VirtualEntries().empty());
  for (int i = 0; i < 3; ++i) EXPECT_NE(CreateMonitor(1), 0u);
  auto entries = displays.VirtualEntries();
  ASSERT_EQ(entries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Numbering is not reset by a release, so the new displays are named 3, 4 and 5 and get
    // serials 4, 5 and 6.
    EXPECT_EQ(entries[i].descriptor.name, "ZYL_Virtual_Display_" + std::to_string(3 + i));
    EXPECT_EQ(entries[i].descriptor.serialNum, static_cast<std::uint32_t>(4 + i));
    EXPECT_EQ(entries[i].descriptor.vendorID, 0xBB4u);
    EXPECT_EQ(entries[i].descriptor.productID, 0x1234u);
    EXPECT_EQ(entries[i].settings.hiDPI, 2);
    // Type 1 gives a single 1280 × 720 mode at 60 Hz.
    EXPECT_EQ(entries[i].settings.modes, (std::vector<VirtualDisplayMode>{{1280, 720, 60.0}}));
  }
}

TEST_F(DisplayRegistryTest, RefusedCreationAndBadRatesTakeNoPlace) {
  displays.refuseCreation = true;
  EXPECT_EQ(CreateMonitor(0), 0u);
  EXPECT_EQ(Logged("Add virtual display failed, ZYL_Virtual_Display_0"), 1u);
  displays.refuseCreation = false;
  // Rates of 0, -1 and 121 are each refused, but only the 121 message is counted below.
  for (std::int32_t fps : {0, -1, 121}) EXPECT_EQ(CreateMonitor(0, fps), 0u) << fps;
  EXPECT_EQ(Logged("EVENT_IDD_CREATE_MONITOR refused, frame rate 121"), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(CreateMonitor(0), 0u);
  EXPECT_EQ(module->VirtualDisplays().size(), 3u);
  // The refused display used a serial number but not a name.
  EXPECT_EQ(displays.VirtualEntries().front().descriptor.name, "ZYL_Virtual_Display_0");
  // The refused attempt used up serial 1, so the first success gets serial 2 while reusing name
  // number 0.
  EXPECT_EQ(displays.VirtualEntries().front().descriptor.serialNum, 2u);
}

TEST_F(DisplayRegistryTest, MonitorTypesGiveTheirSizes) {
  displays.physical = {DisplayInfo{1, {0, 0, 2560.7, 1440.2}, true, false, 0}};
  // The fake screen is given ample width.
  displays.screenWidth = 1e6;
  struct Case {
    std::int32_t type, width, height;
  } cases[] = {{0, 1920, 1080}, {1, 1280, 720},  {2, 3840, 1080}, {3, 2520, 1080}, {6, 3840, 1080},
               {4, 2560, 1440}, {5, 2560, 1440}, {7, 2560, 1440}, {-1, 2560, 1440}};
  for (const auto& c : cases) {
    const DisplayID id = CreateMonitor(c.type);
    ASSERT_NE(id, 0u) << c.type;
    auto infos = module->VirtualDisplays();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].m_width, c.width) << c.type;
    EXPECT_EQ(infos[0].m_height, c.height) << c.type;
    EXPECT_EQ(displays.Bounds(id).width, c.width) << c.type;
    // Releasing between cases means each case sees exactly one virtual display.
    module->ReleaseAllCaptures();
  }
  // A main display with no usable size: the first size of the table.
  displays.physical[0].bounds.height = std::numeric_limits<double>::quiet_NaN();
  ASSERT_NE(CreateMonitor(5), 0u);
  // With a NaN height, type 5 falls back to the table's first size, 1920 wide.
  EXPECT_EQ(module->VirtualDisplays()[0].m_width, 1920);
}

TEST_F(DisplayRegistryTest, ListsAreSortedByXAndStreamOnlyVirtualDisplaysWhenThereAreAny) {
  // Online order: 30 at x 1920, 10 and 20 both at x 0, a display of another maker's virtual kind.
  displays.physical = {DisplayInfo{30, {1920, 0, 1920, 1080}, false, false, 7},
                       DisplayInfo{10, {0, 0, 1920, 1080}, true, false, 7},
                       DisplayInfo{20, {0, 500, 1920, 1080}, false, false, 7}};
  module->UpdateMonitorList();
  auto lists = module->DisplayLists();
  // The list is sorted by x; displays 10 and 20, both at x 0, come out as 10 then 20.
  EXPECT_EQ(lists.physicalDisplays, (std::vector<DisplayID>{10, 20, 30}));
  EXPECT_TRUE(lists.virtualDisplays.empty());
  // With no virtual display present, only the main display streams.
  EXPECT_EQ(lists.streamingDisplays, std::vector<DisplayID>{10});

  const DisplayID v0 = CreateMonitor(0), v1 = CreateMonitor(2);
  // Made after the last list: not capturable until the headset lists again.
  Run(CreateCaptureCommand(v0), 1);
  // The request is refused because v0 was not in the last list, and no capture is made.
  EXPECT_EQ(module->CaptureCount(), 0u);
  Run(Command(1005));
  lists = module->DisplayLists();
  EXPECT_EQ(lists.virtualDisplays, (std::vector<DisplayID>{v0, v1}));
  // Once virtual displays exist, only they stream.
  EXPECT_EQ(lists.streamingDisplays, (std::vector<DisplayID>{v0, v1}));
  EXPECT_EQ(Logged("Virtual display count 2"), 1u);
  // The line is logged twice, once for UpdateMonitorList and once for the 1005 command.
  EXPECT_EQ(Logged("0 10 Physical display orig (0.0, 0.0)"), 2u);  // two lists made
  EXPECT_EQ(Logged("1 " + std::to_string(v1) + " Virtual display orig (5760.0, 0.0)"), 1u);

  host.Take();
  Idd(307);
  auto sent = host.Take();
  // Event 307 sends one info record per virtual display, followed by a terminator.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes, Bytes(capture::MonitorInfoRecord(0, v0, 1920, 1080)));
  EXPECT_EQ(sent[1].bytes, Bytes(capture::MonitorInfoRecord(1, v1, 3840, 1080)));
  EXPECT_EQ(sent[0].dataChannel, 0);
  // The info records go on channel 0, and the terminator goes on channel 1.
  EXPECT_EQ(sent[2].dataChannel, 1);
  EXPECT_EQ(Logged("Return EVENT_IDD_GET_MONITOR_INFO, monitor count 2"), 1u);
}

TEST_F(DisplayRegistryTest, ListErrorsLeaveTheStreamingListEmpty) {
  struct Case {
    // The error is held as a pointer to member, so one loop can set and clear each fake error
    // field in turn.
    DisplayError FakeDisplays::*error;
    const char* logged;
  } cases[] = {{&FakeDisplays::onlineCountError, "Get display list failed, error: 1001"},
               {&FakeDisplays::onlineListError, nullptr},
               {&FakeDisplays::activeCountError, nullptr},
               {&FakeDisplays::activeListError, nullptr}};
  for (const auto& c : cases) {
    displays.*c.error = 1001;
    Run(Command(1005));
    EXPECT_TRUE(module->DisplayLists().streamingDisplays.empty());
    auto sent = host.Take();
    ASSERT_EQ(sent.size(), 1u);  // the terminator alone
    // A failure at any step still sends the list terminator.
    EXPECT_EQ(sent[0].bytes, capture::MonitorListTerminator());
    if (c.logged) {
      EXPECT_EQ(Logged(c.logged), 1u);
    }
    displays.*c.error = 0;
  }
  Idd(307);
  // After the failures, event 307 sends only its terminator.
  EXPECT_EQ(host.Take().size(), 1u);
}

TEST_F(DisplayRegistryTest, MirrorMapFollowsSetResetAndRemoval) {
  displays.physical = {DisplayInfo{10, {0, 0, 1920, 1080}, true, false, 7},
                       DisplayInfo{11, {1920, 0, 1920, 1080}, false, false, 7}};
  // No virtual display: an empty configuration, and the reset points at nothing.
  module->SetMirrorDisplay();
  ASSERT_EQ(displays.configurations.size(), 1u);
  // With no virtual display, one empty configuration is still applied.
  EXPECT_TRUE(displays.configurations[0].empty());

  const DisplayID v0 = CreateMonitor(0), v1 = CreateMonitor(0);
  module->UpdateMonitorList();
  module->SetMirrorDisplay();
  // Both physical displays mirror v0, the first virtual display.
  EXPECT_EQ(displays.Mirrors(), (std::map<DisplayID, DisplayID>{{10, v0}, {11, v0}}));
  EXPECT_EQ(Logged("Set " + std::to_string(v0) + " as mirror of 11"), 1u);

  module->ResetMirrorDisplay();
  // The reset adds entries making both virtual displays mirror the main display, 10.
  EXPECT_EQ(displays.Mirrors(), (std::map<DisplayID, DisplayID>{{10, v0}, {11, v0}, {v0, 10}, {v1, 10}}));

  // Without a physical display the virtual ones mirror the main display.
  displays.physical[0].vendor = 0xBB4;
  displays.physical[1].vendor = 0xBB4;
  module->UpdateMonitorList();
  module->ResetMirrorDisplay();
  EXPECT_EQ(displays.MirrorMaster(v1), std::optional<DisplayID>(10));

  // Ending the virtual displays ends every mirroring that names them.
  module->ReleaseAllCaptures();
  for (const auto& [display, master] : displays.Mirrors()) {
    EXPECT_NE(display, v0);
    EXPECT_NE(master, v0);
    EXPECT_NE(display, v1);
  }
}

TEST_F(DisplayRegistryTest, CaptureOfAVirtualDisplayWaitsABoundedTimeForItsSize) {
  const DisplayID v = CreateMonitor(2, 30);
  Run(Command(1005));
  host.Take();
  // Two wrong reads, then the right size: captured at the display's rate.
  displays.LagBounds(v, 2, DisplayRect{5760, 0, 1920, 1080});
  Run(CreateCaptureCommand(v), 1);
  EXPECT_EQ(Logged("Abnormal display rect (5760.0, 0.0, 1920.0, 1080.0)"), 2u);
  // Each wrong read logs one line and sleeps once before the next look.
  EXPECT_EQ(sleeps.load(), 2);
  ASSERT_EQ(module->CaptureCount(), 1u);
  // The capture takes the rate the display was created with, 30.
  EXPECT_EQ(module->Capture(1)->m_fps, 30);

  // A display that never gets there: three more looks, an error, no capture and no reply.
  host.Take();
  displays.LagBounds(v, 100, DisplayRect{5760, 0, 100, 100});
  Run(CreateCaptureCommand(v), 2);
  // The three further looks bring the sleep total from 2 to 5 before the capture gives up.
  EXPECT_EQ(sleeps.load(), 5);
  EXPECT_EQ(Logged("did not reach its size"), 1u);
  EXPECT_EQ(module->CaptureCount(), 1u);
  EXPECT_TRUE(host.Take().empty());
}

}  // namespace
}  // namespace ulmo::testing
