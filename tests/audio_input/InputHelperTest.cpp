// The local input watcher: cursor lock, Alt+L, the 0.3 s task, the click block and cursor shapes.
#include <thread>

#include "audio_input/CursorShapes.h"
#include "platform/input/CursorImage.h"
#include "platform/input/MacKeyCodes.h"
#include "tests/audio_input/InputFixture.h"

namespace ulmo::test {
namespace {

using K = LocalInputEvent::Kind;

// A two-pixel picture whose pixels are seed and seed+1, so every seed gives a different picture
// and so a different digest.
CursorImage Picture(std::uint32_t seed) { return CursorImage{2, 1, 0, 0, {seed, seed + 1}}; }

class InputHelperTest : public InputFixture {
 protected:
  ServerInputHelper& Helper() { return Module().InputHelper(); }
  // Reads the second int32 of every type-1101 message. The record built by SendCursorImage in the
  // pointer tests is 4005 followed by the shape, so this is the list of shapes in sending order.
  std::vector<std::int32_t> ShapesSent() {
    std::vector<std::int32_t> shapes;
    for (const auto& s : host.OfType(1101)) shapes.push_back(wire::ReadInt32(s.bytes.data() + 4));
    return shapes;
  }
};

TEST_F(InputHelperTest, UnlockReturnsToTheWindowInFrontAtLockTime) {
  // A window of another process (pid 777) is in front, so this lock remembers it as the window to
  // activate again on unlock.
  platform->SetActive(FrontWindow{0x400001, 777});
  Helper().LockCursor();
  EXPECT_FALSE(Helper().IsCursorLocked());  // the body runs on the main queue
  MainQueue::Shared().Pump();
  EXPECT_TRUE(Helper().IsCursorLocked());

  // Locking again while our own window is in front keeps the remembered one.
  platform->SetActive(FrontWindow{0x500001, kOwnPid});
  // This lock finds a window of our own pid in front and must keep the remembered 0x400001, as the
  // activation check below proves.
  Helper().LockCursor();
  MainQueue::Shared().Pump();
  ::testing::internal::CaptureStdout();
  // Unlock prints one line and, once pumped, activates the window remembered at the first lock
  // exactly once.
  Helper().UnlockCursor();
  MainQueue::Shared().Pump();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unlock cursor\n");
  EXPECT_FALSE(Helper().IsCursorLocked());
  EXPECT_EQ(platform->Activations(), (std::vector<std::uint64_t>{0x400001}));

  // Nothing in front at lock time (and an unlock while unlocked): nothing to return to.
  platform->SetActive(std::nullopt);
  // Lock, unlock and a second unlock are all queued before one pump. With nothing in front there
  // is nothing to activate, so the list keeps its single earlier entry.
  Helper().LockCursor();
  Helper().UnlockCursor();
  Helper().UnlockCursor();
  MainQueue::Shared().Pump();
  EXPECT_EQ(platform->Activations().size(), 1u);
}

TEST_F(InputHelperTest, AltLUnlocksAndLWithoutAltDoesNothing) {
  Module().StartInputHelper();
  Helper().LockCursor();
  MainQueue::Shared().Pump();
  ::testing::internal::CaptureStdout();
  platform->Play({K::KeyDown, 0, 0, 0, 'l'});
  MainQueue::Shared().Pump();
  EXPECT_TRUE(Helper().IsCursorLocked());
  platform->Play({K::KeyDown, 0, 0, 0, 0xffe9});  // Alt_L
  // The Alt state changes as soon as the key event is played, without a pump; the unlock itself
  // waits for the main queue.
  EXPECT_TRUE(Helper().IsOptionKeyDown());
  platform->Play({K::KeyDown, 0, 0, 0, 'l'});
  MainQueue::Shared().Pump();
  platform->Play({K::KeyUp, 0, 0, 0, 0xffe9});
  // The Alt-l handler prints its line at once, the queued unlock prints only after the pump, and
  // the Alt release comes last.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Option key down\nUnlock cursor locker\nUnlock cursor\nOption key up\n");
  EXPECT_FALSE(Helper().IsCursorLocked());
  EXPECT_FALSE(Helper().IsOptionKeyDown());
  // Other modifiers change no Alt state.
  platform->Play({K::KeyDown, 0, 0, 0, 0xffe1});
  EXPECT_FALSE(Helper().IsOptionKeyDown());
}

TEST_F(InputHelperTest, LockedCursorIsHeldAtTheParkingPoint) {
  Module().StartInputHelper();
  platform->Play({K::Motion, 0, 5, 5});
  EXPECT_TRUE(platform->TakeWarps().empty());
  Helper().LockCursor();
  MainQueue::Shared().Pump();
  platform->Play({K::Motion, 0, 5, 5});
  // While locked, a motion warps the pointer back to the parking point of the fixture's main
  // display.
  EXPECT_EQ(platform->TakeWarps(), (std::vector<InputPoint>{{910, 490}}));

  // The periodic check shows the block window and parks the pointer while locked. After unlocking,
  // it hides the window and parks nothing.
  Helper().CheckCursorAndBlock();
  MainQueue::Shared().Pump();
  EXPECT_TRUE(windows.Get(blockWindow).visible);
  EXPECT_EQ(platform->TakeWarps(), (std::vector<InputPoint>{{910, 490}}));
  Helper().UnlockCursor();
  MainQueue::Shared().Pump();
  Helper().CheckCursorAndBlock();
  MainQueue::Shared().Pump();
  EXPECT_FALSE(windows.Get(blockWindow).visible);
  EXPECT_TRUE(platform->TakeWarps().empty());

  // The parking point belongs to the main display, wherever it lies.
  displays->Set(2, {1920, 0, 1280, 720});
  displays->SetMain(2);
  // For the 1280x720 main display the point is 590 right of and 310 below its origin, 50 short of
  // its centre (640, 360) on each axis.
  EXPECT_EQ(Helper().ParkingPoint(), (InputPoint{1920 + 590, 310}));
}

TEST_F(InputHelperTest, TheTaskRunsEveryThreeTenthsOnTheClock) {
  // Observing is refused, so creating the event tap fails and is logged; the block window is still
  // opened once and the task still starts.
  platform->SetCanObserve(false);
  windows.OrderFrontRegardless(blockWindow);
  Module().StartInputHelper();
  EXPECT_TRUE(Logged("Create event tap failed"));
  EXPECT_EQ(blockWindowOpens.load(), 1);
  // Without a tap the task still runs: its first tick hides the block window.
  for (int i = 0; i < 200 && windows.Get(blockWindow).visible; ++i) {
    clock.Advance(ServerInputHelper::kTaskInterval);
    MainQueue::Shared().PumpFor(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(windows.Get(blockWindow).visible);
}

TEST_F(InputHelperTest, HeadsetClickBlockExpiresAfterTenMilliseconds) {
  // Each check below prints the time elapsed since this call, but only while the block is still
  // on.
  Helper().BlockGlobalMouseEvent();
  clock.Advance(std::chrono::milliseconds(5));
  ::testing::internal::CaptureStdout();
  Helper().CheckCursorAndBlock();
  EXPECT_TRUE(Helper().IsGlobalMouseEventBlocked());
  clock.Advance(std::chrono::milliseconds(10));
  Helper().CheckCursorAndBlock();
  // At 15 ms the first check prints and lifts the block. The second finds it lifted and prints
  // nothing, so there are only two lines.
  Helper().CheckCursorAndBlock();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Block global mouse event, time: 0.005 sec\nBlock global mouse event, time: 0.015 sec\n");
  EXPECT_FALSE(Helper().IsGlobalMouseEventBlocked());
}

TEST_F(InputHelperTest, CursorShapeIsReportedAtEveryTick) {
  platform->SetStandard(StandardCursor::Arrow, Picture(10));
  platform->SetStandard(StandardCursor::IBeam, Picture(20));
  platform->SetStandard(StandardCursor::PointingHand, Picture(30));
  platform->SetStandard(StandardCursor::ResizeLeftRight, Picture(40));
  platform->SetStandard(StandardCursor::ResizeUpDown, Picture(50));
  platform->SetStandard(StandardCursor::ResizeLeft, Picture(60));
  // The nwseArrow reference is read from a file rather than from a standard cursor.
  platform->SetFile("nwseArrow.png", Picture(70));
  Module().StartInputHelper();
  Helper().LoadCursorImageMd5();
  EXPECT_EQ(Helper().Digests().m_nwseArrowMd5, CursorImageDigest(Picture(70)));

  ::testing::internal::CaptureStdout();
  // Trace: 20 is the IBeam picture and sends 1 on both ticks, because a shape goes out every tick
  // and not only on change. 30 sends 8, 10 sends 0, 40 sends 5 and 50 sends 6. 99 matches nothing
  // and sends nothing. 60 and 70 only print a console line. Nine pictures give six records.
  for (std::uint32_t seed : {20u, 20u, 30u, 10u, 40u, 50u, 99u, 60u, 70u}) {
    platform->SetCursor(Picture(seed));
    Helper().CheckCursorAndBlock();
  }
  EXPECT_EQ(ShapesSent(), (std::vector<std::int32_t>{1, 1, 8, 0, 5, 6}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "resizeLeft\nnwse\n");
}

// Without a headset the task hides the block window once and then stops: no cursor picture is
// looked at and nothing goes to the main queue until a headset's status or input wakes it.
TEST_F(InputHelperTest, WithoutAHeadsetTheTaskStopsUntilAHeadsetWakesIt) {
  // The current cursor is the IBeam picture, so any tick that looked at it would send a shape
  // record.
  platform->SetStandard(StandardCursor::IBeam, Picture(20));
  platform->SetCursor(Picture(20));
  host.connected = false;
  windows.OrderFrontRegardless(blockWindow);
  Module().StartInputHelper();
  auto tick = [&] {
    for (int i = 0; i < 20; ++i) {
      clock.Advance(ServerInputHelper::kTaskInterval);
      MainQueue::Shared().PumpFor(std::chrono::milliseconds(5));
    }
  };
  tick();
  EXPECT_FALSE(windows.Get(blockWindow).visible);
  // The window is shown again after the task stopped, and no later tick hides it.
  windows.OrderFrontRegardless(blockWindow);
  tick();
  EXPECT_TRUE(windows.Get(blockWindow).visible);  // nothing was posted
  EXPECT_TRUE(ShapesSent().empty());

  host.connected = true;
  // Reconnecting plus a status change wakes the task. It hides the window and reports the cursor
  // shape again.
  Module().SetClientStatus(0);
  tick();
  EXPECT_FALSE(windows.Get(blockWindow).visible);
  EXPECT_FALSE(ShapesSent().empty());
}

TEST(CursorShapeMatch, AbsentDigestsMatchEachOtherInTableOrder) {
  // Only the arrow and iBeam references are set; the others stay unset.
  CursorDigests d;
  d.m_arrowMd5 = "a";
  d.m_iBeamMd5 = "i";
  // With no cursor picture now, the first reference that could not be read decides.
  EXPECT_EQ(MatchCursorDigest(d, std::nullopt).shape, kCursorShapePointingHand);
  // With these three filled, the first still-unset reference in table order yields the console
  // line resizeLeftRight.
  d.m_pointingHandMd5 = d.m_resizeLeftRightMd5 = d.m_resizeUpDownMd5 = "x";
  EXPECT_EQ(MatchCursorDigest(d, std::nullopt).consoleLine, "resizeLeftRight");
  EXPECT_EQ(MatchCursorDigest(d, "i").shape, kCursorShapeIBeam);
  // A digest that matches no reference, taken before the rest are filled.
  auto none = MatchCursorDigest(d, "zz");
  d.m_leftrightArrowMd5 = d.m_resizeLeftMd5 = d.m_resizeRightMd5 = d.m_resizeUpMd5 = d.m_resizeDownMd5 =
      d.m_nwseArrowMd5 = d.m_neswArrowMd5 = "y";
  // With all references set, an absent picture matches none of them, so neither a shape nor a
  // console line comes back.
  EXPECT_FALSE(MatchCursorDigest(d, std::nullopt).shape || MatchCursorDigest(d, std::nullopt).consoleLine);
  EXPECT_FALSE(none.shape);
}

TEST(CursorPicture, OneByteFormWhateverItCameFrom) {
  CursorImage image{2, 1, 1, 0, {0xff102030u, 0x00000001u}};
  // The four header fields and then each pixel are written as 4-byte little-endian values, so
  // 0xff102030 becomes 30 20 10 ff.
  EXPECT_EQ(CursorImageBytes(image),
            (std::vector<std::uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x20, 0x10, 0xff, 1, 0, 0, 0}));
  EXPECT_EQ(CursorImageDigest(image).size(), 32u);
}

TEST(MacKeyCodes, TableOfTheHeadsetsKeyCodes) {
  const std::vector<std::pair<std::int32_t, std::optional<std::uint32_t>>> cases = {
      {0, 'a'},          {37, 'l'},       {29, '0'},          {50, '`'},          {49, ' '},
      {36, 0xff0d},      {51, 0xff08},    {117, 0xffff},      {57, 0xffe5},       {55, 0xffe3},
      {54, 0xffe4},      {58, 0xffe9},    {56, 0xffe1},       {122, 0xffbe},      {111, 0xffc9},
      {123, 0xff51},     {126, 0xff52},   {76, 0xff8d},       {82, 0xffb0},       {10, std::nullopt},
      {63, std::nullopt}, {-1, std::nullopt}, {128, std::nullopt}, {65535, std::nullopt}};
  // Codes with no entry, here 10, 63, -1, 128 and 65535, give nullopt. The failing code is
  // streamed into the message.
  for (const auto& [code, keysym] : cases) EXPECT_EQ(KeysymForMacKeyCode(code), keysym) << code;
}

}  // namespace
}  // namespace ulmo::test
