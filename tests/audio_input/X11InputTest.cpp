// The input module on the test script's Xvfb (two monitors side by side), watched by another client.
#include <thread>

#include "platform/input/linux/RandrDisplayBounds.h"
#include "platform/input/linux/X11InputPlatform.h"
#include "tests/audio_input/InputFixture.h"
#include "tests/audio_input/X11Clients.h"

namespace ulmo::test {
namespace {

using Event = RecordingXClient::Event;
using namespace std::chrono_literals;

// Each test builds an InputModule on the real X11 platform and RandR bounds. The recorder member
// is constructed, and its window focused, before SetUp runs.
class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTestDisplay()) GTEST_SKIP() << "needs the test script's Xvfb with its monitors";
    platform = X11InputPlatform::Open();
    displays = RandrDisplayBounds::Open();
    ASSERT_TRUE(platform && displays && recorder.Ok());
    mainId = recorder.Atom("ulmo-main");
    secondId = recorder.Atom("ulmo-second");
    // The second monitor lies right of the main one; the coordinate arithmetic in the tests
    // depends on this layout.
    ASSERT_EQ(displays->Bounds(secondId), (DisplayArea{1920, 0, 1920, 1080}));
    ASSERT_EQ(displays->MainDisplayId(), mainId);
    MainQueue::Shared().Reset();
    MainQueue::Shared().AdoptCurrentThread();
    blockWindow = windows.AddWindow(std::string("EventBlockWindow-AppWindow-1"), false);
    InputEnvironment env;
    env.platform = platform;
    env.displays = displays;
    env.clock = &clock;
    env.mainQueue = &MainQueue::Shared();
    // Opening the block window does nothing; showing and hiding it toggle the fake window's
    // visibility, which tests read through blockWindow.
    env.openBlockWindow = [] {};
    env.showBlockWindow = [this] { ShowEventBlockWindow(windows); };
    env.hideBlockWindow = [this] { HideEventBlockWindow(windows); };
    env.cursorImageFolder = "/nonexistent";
    env.ownPid = getpid();
    module = std::make_unique<InputModule>(host, env);
  }
  void TearDown() override {
    // The module is destroyed before the shared queue is reset.
    module.reset();
    MainQueue::Shared().Reset();
  }

  void Send(std::int32_t channel, const std::vector<std::uint8_t>& bytes) {
    module->ProcessInputEvent(400, channel, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  // A negative x means the position is not compared, only the type and detail.
  static std::function<bool(const Event&)> Is(std::uint8_t type, std::uint8_t detail, int x = -1, int y = -1) {
    return [=](const Event& e) {
      return e.type == type && e.detail == detail && (x < 0 || (e.x == x && e.y == y));
    };
  }
  // Waits for the host to have a record of the type on the channel; returns those records.
  std::vector<std::vector<std::uint8_t>> WaitForRecords(std::int32_t type, std::int32_t channel, std::size_t count) {
    std::vector<std::vector<std::uint8_t>> out;
    // Waits at most about 3 s. With a count of 0 it returns after the first scan, so it checks
    // only what the host holds at that moment.
    for (int i = 0; i < 300; ++i) {
      out.clear();
      for (const auto& s : host.OfType(type))
        if (s.dataChannel == channel) out.push_back(s.bytes);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
  // Returns (-1, -1) when the platform cannot report the pointer, which no expected point equals.
  InputPoint Pointer() { return platform->PointerLocation().value_or(InputPoint{-1, -1}); }
  bool WaitForPointer(InputPoint at) {
    for (int i = 0; i < 300; ++i) {
      if (Pointer() == at) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  ManualClock clock;
  std::shared_ptr<X11InputPlatform> platform;
  std::shared_ptr<RandrDisplayBounds> displays;
  RecordingXClient recorder;
  ulmo::testing::RecordingDeskHost host;
  FakeWindowSystem windows;
  WindowId blockWindow = 0;
  std::unique_ptr<InputModule> module;
  std::uint32_t mainId = 0, secondId = 0;
};

TEST_F(X11InputTest, HeadsetMessagesArriveAtAnotherClient) {
  using namespace payload;
  // The normalized point maps into the second monitor's bounds: x = 1920 + 0.5 × 1920 = 2880, y =
  // 0.5 × 1080 = 540.
  Send(1, Move(secondId, 0.5f, 0.5f));
  EXPECT_TRUE(recorder.WaitFor(Is(XCB_MOTION_NOTIFY, 0, 2880, 540)));
  Send(1, Move(mainId, 0.25f, 0.5f));
  EXPECT_TRUE(recorder.WaitFor(Is(XCB_MOTION_NOTIFY, 0, 480, 540)));
  // Take discards the positioning motions so the drag below is counted on its own.
  recorder.Take();

  // A drag: nothing within 5.0 of where the button went down, a motion beyond it.
  // (Steps a second apart: within 0.05 s a release would belong to a double click.)
  Send(2, Click(1));
  clock.Advance(1s);
  // That point is (482, 542), about 2.8 pixels from the press at (480, 540), so no motion may
  // reach the client.
  Send(1, Move(mainId, 482.f / 1920, 542.f / 1080));
  // The midpoint of the main monitor, (960, 540), is beyond the threshold, so it produces the
  // single motion expected below.
  Send(1, Move(mainId, 0.5f, 0.5f));
  Send(2, Click(2));
  clock.Advance(1s);
  ASSERT_TRUE(recorder.WaitFor(Is(XCB_BUTTON_RELEASE, 1)));
  auto events = recorder.Take();
  // Three events: the press, the one motion, and the release. The small move produced nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(Is(XCB_BUTTON_PRESS, 1, 480, 540)(events[0]));
  EXPECT_TRUE(Is(XCB_MOTION_NOTIFY, 0, 960, 540)(events[1]));
  EXPECT_TRUE(Is(XCB_BUTTON_RELEASE, 1, 960, 540)(events[2]));

  // A double click (the manual clock stands still): the second press lands at the first one's
  // point even though the pointer moved away in between.
  Send(2, Click(1));
  Send(2, Click(2));
  // The warp moves the pointer away, yet the second press and release are still expected at (960,
  // 540).
  platform->WarpPointer({1000, 600});
  Send(2, Click(1));
  Send(2, Click(2));
  // The counter stays in the lambda and relies on WaitFor handing each event to the matcher only
  // once, so it succeeds on the second release.
  ASSERT_TRUE(recorder.WaitFor([n = 0](const Event& e) mutable { return e.type == XCB_BUTTON_RELEASE && ++n == 2; }));
  int presses = 0;
  for (const auto& e : recorder.Take()) {
    if (e.type == XCB_BUTTON_PRESS || e.type == XCB_BUTTON_RELEASE) {
      EXPECT_EQ(e.detail, 1);
      EXPECT_EQ(e.x, 960);
      EXPECT_EQ(e.y, 540);
      presses += e.type == XCB_BUTTON_PRESS;
    }
  }
  // Motions from the warp are ignored; only the two presses and their releases are checked.
  EXPECT_EQ(presses, 2);

  Send(2, Click(3));
  Send(2, Click(4));
  // Click(3) and Click(4) are expected to arrive as a press and release of button 3.
  EXPECT_TRUE(recorder.WaitFor(Is(XCB_BUTTON_PRESS, 3)));
  EXPECT_TRUE(recorder.WaitFor(Is(XCB_BUTTON_RELEASE, 3)));
  // As the waits below show, Wheel(0) yields button 4 and Wheel(-1) yields button 5.
  Send(7, Wheel(0));
  Send(7, Wheel(-1));
  EXPECT_TRUE(recorder.WaitFor(Is(XCB_BUTTON_PRESS, 4)));
  EXPECT_TRUE(recorder.WaitFor(Is(XCB_BUTTON_PRESS, 5)));
  EXPECT_TRUE(recorder.WaitFor(Is(XCB_BUTTON_RELEASE, 5)));
  recorder.Take();

  // Keys through the input key: Shift, 1, and the client sees a shifted 1.
  host.input.SetKey(0x13572468);
  // Each code is scrambled in place with the host's input key before it is sent, so the module has
  // to undo that scrambling to find the key.
  auto scrambled = [&](std::int32_t code) {
    host.input.Apply(code);
    return code;
  };
  const std::uint8_t one = recorder.KeyCodeOf('1');
  Send(3, Key(scrambled(56), 1));
  Send(3, Key(scrambled(18), 1));
  Send(3, Key(scrambled(18), 0));
  Send(3, Key(scrambled(56), 0));
  // The last release of the four-key sequence ends the wait.
  ASSERT_TRUE(recorder.WaitFor(Is(XCB_KEY_RELEASE, recorder.KeyCodeOf(0xffe1))));
  events = recorder.Take();
  // The four events are Shift press, 1 press, 1 release and Shift release, so index 1 is the press
  // of 1 with the Shift bit in its state.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(Is(XCB_KEY_PRESS, one)(events[1]));
  EXPECT_NE(events[1].state & XCB_MOD_MASK_SHIFT, 0);

  // Caps lock, read back through XKB by another client.
  Send(3, Key(scrambled(57), 1, 1));
  // Polls for up to about 1 s, because the lock state is read on a separate connection.
  for (int i = 0; i < 100 && !CapsLockOn(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(CapsLockOn());
  Send(3, Key(scrambled(57), 0, 0));
  for (int i = 0; i < 100 && CapsLockOn(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(CapsLockOn());

  // Short payloads and channels without a handler reach nobody: the next event is the sentinel.
  Send(1, std::vector<std::uint8_t>(23, 0));
  Send(2, std::vector<std::uint8_t>(3, 0));
  Send(12, std::vector<std::uint8_t>(15, 0));
  Send(4, Click(1));
  Send(9, Click(1));
  // A motion to x = 0.75 × 1920 = 1440 serves as the sentinel.
  Send(1, Move(mainId, 0.75f, 0.5f));
  ASSERT_TRUE(recorder.WaitFor(Is(XCB_MOTION_NOTIFY, 0, 1440, 540)));
  events = recorder.Take();
  // Exactly one event means none of the five sends above reached the client.
  ASSERT_EQ(events.size(), 1u);
}

TEST_F(X11InputTest, LocalInputReachesTheHeadsetButOurOwnDoesNot) {
  LocalUser user;
  ASSERT_TRUE(user.Ok());
  module->StartInputHelper();
  ASSERT_TRUE(module->InputHelper().HasEventTap());
  clock.Advance(1s);

  // The headset's own clicks, moves and wheel come back to the tap as raw events from XTest.
  using namespace payload;
  Send(1, Move(mainId, 0.5f, 0.5f));
  Send(2, Click(1));
  Send(2, Click(2));
  Send(7, Wheel(-1));
  Send(12, Relative(10, 10));
  // The relative step of (10, 10) from (960, 540) gives (970, 550). Seeing it means all the
  // earlier headset input has been delivered.
  ASSERT_TRUE(recorder.WaitFor(Is(XCB_MOTION_NOTIFY, 0, 970, 550)));

  user.Button(1, true);
  user.Button(1, false);
  user.Button(3, true);
  user.Button(3, false);
  // The local left press and release come back as 1 and 2, and the right press and release as 3
  // and 4, the same numbering Click uses on channel 2.
  auto clicks = WaitForRecords(1400, 2, 4);
  EXPECT_EQ(clicks, (std::vector<std::vector<std::uint8_t>>{{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {4, 0, 0, 0}}));
  // A count of 0 checks the current records only: neither the headset's wheel nor its moves were
  // echoed back to the host.
  EXPECT_TRUE(WaitForRecords(1400, 7, 0).empty());
  EXPECT_TRUE(WaitForRecords(1400, 4, 0).empty());

  user.Move(12, -7);
  auto moves = WaitForRecords(1400, 4, 1);
  ASSERT_EQ(moves.size(), 1u);
  // The record carries dx at byte 4 and dy at byte 8 as 32-bit integers.
  EXPECT_EQ(wire::ReadInt32(moves[0].data() + 4), 12);
  EXPECT_EQ(wire::ReadInt32(moves[0].data() + 8), -7);

}

TEST_F(X11InputTest, LockHoldsThePointerAndAltLUnlocks) {
  LocalUser user;
  ASSERT_TRUE(user.Ok());
  module->StartInputHelper();
  clock.Advance(1s);
  recorder.Focus();  // the window the user works in

  Send(5, payload::Command(3, 1, 42));
  // Pumping runs the work the command queued on the main queue before the lock is checked.
  MainQueue::Shared().Pump();
  ASSERT_TRUE(module->InputHelper().IsCursorLocked());

  // Something else takes the focus while locked; the local mouse cannot move the pointer away.
  xcb_connection_t* c = recorder.Connection();
  xcb_window_t other = xcb_generate_id(c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::uint32_t overrideRedirect = 1;
  // A 10 by 10 window at (3000, 1000), on the second monitor, takes the focus away from the
  // recorder.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, other, screen->root, 3000, 1000, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
  xcb_map_window(c, other);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, other, XCB_CURRENT_TIME);
  xcb_flush(c);

  platform->WarpPointer({100, 100});
  user.Move(50, 50);
  // Neither the warp to (100, 100) nor the local move leaves the pointer there; it ends at (910,
  // 490).
  EXPECT_TRUE(WaitForPointer({910, 490}));
  auto moves = WaitForRecords(1400, 4, 1);
  ASSERT_FALSE(moves.empty());
  // The 42 given in the lock command comes back at byte 12 of the motion record.
  EXPECT_EQ(wire::ReadInt32(moves[0].data() + 12), 42);

  // With the focus on another window while locked, the check shows the block window.
  module->InputHelper().CheckCursorAndBlock();
  MainQueue::Shared().Pump();
  EXPECT_TRUE(windows.Get(blockWindow).visible);

  user.Key(0xffe9, true);  // Alt_L
  user.Key('l', true);
  user.Key('l', false);
  user.Key(0xffe9, false);
  // Pumps for up to 3 s, stopping as soon as the helper reports the lock is gone.
  MainQueue::Shared().PumpFor(3000ms, [&] { return !module->InputHelper().IsCursorLocked(); });
  EXPECT_FALSE(module->InputHelper().IsCursorLocked());
  // The focus request went out on another connection: give the server a moment to take it.
  xcb_window_t focused = 0;
  // Polls the focus for up to about 3 s on the recorder's connection until it is the recorder's
  // window again.
  for (int i = 0; i < 300 && focused != recorder.Window(); ++i) {
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
    focused = focus ? focus->focus : 0;
    if (focused != recorder.Window()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(focused, recorder.Window());

  // With the focus back on the recorder, the same check hides the block window.
  module->InputHelper().CheckCursorAndBlock();
  MainQueue::Shared().Pump();
  EXPECT_FALSE(windows.Get(blockWindow).visible);
  user.Move(30, 0);
  // Unlocked, the local move of 30 shifts the pointer from (910, 490) to (940, 490).
  EXPECT_TRUE(WaitForPointer({940, 490}));
  // The extra window is destroyed because it shares the recorder's connection, which outlives this
  // test body.
  xcb_destroy_window(c, other);
  xcb_flush(c);
}

TEST_F(X11InputTest, IBeamAndHandCursorsAreShapesOneAndEight) {
  CursorWindows cursors;
  ASSERT_TRUE(cursors.Ok());
  // The windows cover 100–300 and 400–600 on x, so the warps to (200, 200) and (500, 200) fall in
  // one window each.
  cursors.Add(100, 100, "xterm");
  cursors.Add(400, 100, "hand2");

  module->StartInputHelper();
  module->InputHelper().LoadCursorImageMd5();
  auto shapes = [&] {
    std::vector<std::int32_t> out;
    // The shape number is the 32-bit integer at byte 4 of each record of this type.
    for (const auto& s : host.OfType(1101)) out.push_back(wire::ReadInt32(s.bytes.data() + 4));
    return out;
  };
  platform->WarpPointer({200, 200});
  module->InputHelper().CheckCursorAndBlock();
  platform->WarpPointer({500, 200});
  module->InputHelper().CheckCursorAndBlock();
  EXPECT_EQ(shapes(), (std::vector<std::int32_t>{1, 8}));
}

}  // namespace
}  // namespace ulmo::test
