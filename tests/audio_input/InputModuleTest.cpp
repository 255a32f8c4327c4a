/*
 * Drives the input module through the fixture's Send with headset messages on numbered channels.
 * It checks the events posted to the fake platform, the log and stdout lines, replies to the host,
 * cursor-lock state and double-click handling. A table of cases resets the module and platform for
 * each case so no state carries over. The timing tests step the manual clock between messages. The
 * last test hands in messages from four threads at once and checks the exact counts.
 */
#include <cmath>
#include <limits>
#include <thread>

#include "tests/audio_input/InputFixture.h"

namespace ulmo::test {
namespace {

using Posted = FakeInputPlatform::Posted;
using Kind = Posted::Kind;

// One message as handed to Send. The type defaults to 400; the table shows that 401 is rejected.
struct Message {
  std::int32_t channel;
  std::vector<std::uint8_t> bytes;
  std::int32_t type = 400;
};

// These builders fill the fields a kind does not use with fixed defaults, because the loop below
// compares every field.
Posted PostedMove(double x, double y) { return {Kind::Move, {x, y}}; }
Posted PostedButton(PointerButton b, bool down, double x, double y) { return {Kind::Button, {x, y}, b, down}; }
Posted PostedKey(std::uint32_t keysym, bool down) { return {Kind::Key, {}, PointerButton::Left, down, keysym}; }
Posted PostedWheel(int steps) { return {Kind::Wheel, {}, PointerButton::Left, false, 0, steps}; }

// Renders the posted events as text for the failure message when the count differs.
std::string Describe(const std::vector<Posted>& events) {
  std::string out;
  for (const auto& e : events) {
    switch (e.kind) {
      case Kind::Move: out += "move(" + std::to_string(e.at.x) + "," + std::to_string(e.at.y) + ") "; break;
      case Kind::Button:
        out += "button" + std::to_string(static_cast<int>(e.button)) + (e.down ? " down(" : " up(") +
               std::to_string(e.at.x) + "," + std::to_string(e.at.y) + ") ";
        break;
      case Kind::Key: out += "key " + std::to_string(e.keysym) + (e.down ? " down " : " up "); break;
      case Kind::Wheel: out += "wheel " + std::to_string(e.steps) + " "; break;
    }
  }
  return out;
}

struct Case {
  const char* name;
  InputPoint pointer;  // where the local pointer is before the messages
  std::vector<Message> messages;
  std::vector<Posted> expected;
};

class InputModuleTest : public InputFixture {};

TEST_F(InputModuleTest, MessagesBecomeThePostedEvents) {
  using namespace payload;
  // NaN and infinite fractions are both rejected, as the non-finite case expects.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Worked numbers: display 3 maps fractions onto 1024 pixels. After a press at (512, 512), a move
  // to (515, 516) is sqrt(9+16) = 5.0 away, within the threshold, so nothing is posted; (516, 516)
  // is about 5.66 away and posts the move. Relative (3, 4) is also 5.0 and is dropped, and the
  // next (4, 4) reaches (104, 104), so the dropped delta was not added. 50000 squared is 2.5e9,
  // past the int32 limit of about 2.1e9.
  const std::vector<Case> cases = {
      {"absolute move to the middle of the second display", {}, {{1, Move(2, 0.5f, 0.5f)}}, {PostedMove(2880, 540)}},
      {"unknown display", {}, {{1, Move(7, 0.5f, 0.5f)}}, {}},
      {"display id beyond 32 bits", {}, {{1, Move(0x100000002ull, 0.5f, 0.5f)}}, {}},
      {"non-finite fraction", {}, {{1, Move(1, kNaN, 0.5f)}, {1, Move(1, 0.5f, INFINITY)}}, {}},
      {"short move payload", {}, {{1, std::vector<std::uint8_t>(23, 0)}}, {}},
      {"data type other than 400", {}, {{1, Move(1, 0.5f, 0.5f), 401}}, {}},
      {"channels without a handler", {},
       {{0, Click(1)}, {4, Click(1)}, {9, Click(1)}, {10, Click(1)}, {11, Click(1)}, {13, Click(1)}, {-1, Click(1)}},
       {}},
      {"channel 6 posts nothing", {}, {{6, {}}}, {}},
      {"drag within 5.0 of the press point posts nothing, beyond it a move",
       {512, 512},
       {{2, Click(1)}, {1, Move(3, 515.f / 1024, 516.f / 1024)}, {1, Move(3, 516.f / 1024, 516.f / 1024)}},
       {PostedButton(PointerButton::Left, true, 512, 512), PostedMove(516, 516)}},
      {"drag is measured from the press point, not from the origin",
       {512, 512},
       {{2, Click(1)}, {1, Move(3, 3.f / 1024, 4.f / 1024)}},
       {PostedButton(PointerButton::Left, true, 512, 512), PostedMove(3, 4)}},
      {"right press, far move, release",
       {100, 100},
       {{2, Click(3)}, {1, Move(3, 0.5f, 0.5f)}, {2, Click(4)}},
       {PostedButton(PointerButton::Right, true, 100, 100), PostedMove(512, 512), PostedButton(PointerButton::Right, false, 512, 512)}},
      {"relative moves without a button", {100, 100}, {{12, Relative(-10, 25)}}, {PostedMove(90, 125)}},
      {"relative move of (3,4) while held is within the threshold, (4,4) drags",
       {100, 100},
       {{2, Click(1)}, {12, Relative(3, 4)}, {12, Relative(4, 4)}},
       {PostedButton(PointerButton::Left, true, 100, 100), PostedMove(104, 104)}},
      {"relative deltas whose squares overflow 32 bits", {100, 100}, {{12, Relative(50000, 0)}, {12, Relative(40000, 40000)}}, {}},
      {"short relative payload", {100, 100}, {{12, std::vector<std::uint8_t>(15, 0)}}, {}},
      {"wheel: zero and positive scroll up, negative down", {},
       {{7, Wheel(0)}, {7, Wheel(std::numeric_limits<std::int64_t>::max())}, {7, Wheel(-5)}},
       {PostedWheel(1), PostedWheel(1), PostedWheel(-1)}},
      {"short wheel payload", {}, {{7, std::vector<std::uint8_t>(7, 0)}}, {}},
      {"letters, shifted digits and Command as Control", {},
       {{3, Key(56, 1)}, {3, Key(18, 1)}, {3, Key(18, 0)}, {3, Key(56, 0)}, {3, Key(55, 1)}, {3, Key(8, 1)},
        {3, Key(8, 2)}, {3, Key(55, 0)}},
       {PostedKey(0xffe1, true), PostedKey('1', true), PostedKey('1', false), PostedKey(0xffe1, false), PostedKey(0xffe3, true), PostedKey('c', true),
        PostedKey('c', false), PostedKey(0xffe3, false)}},
      {"key codes -1, outside the table and without a key here", {},
       {{3, Key(-1, 1)}, {3, Key(200, 1)}, {3, Key(10, 1)}, {3, Key(65536, 1)}}, {}},
      {"caps lock posts no key", {}, {{3, Key(57, 1, 1)}, {3, Key(57, 0, 1)}}, {}},
      {"click codes outside 1 to 4", {100, 100}, {{2, Click(0)}, {2, Click(7)}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset module and a fresh fake platform, so no press, drag or pointer
    // state carries over.
    module.reset();
    platform = std::make_shared<FakeInputPlatform>();
    platform->SetPointer(c.pointer);
    for (const auto& m : c.messages) Send(m.channel, m.bytes, m.type);
    auto posted = platform->TakePosted();
    // On a count mismatch the whole posted list is printed; otherwise each field is compared by
    // index.
    ASSERT_EQ(posted.size(), c.expected.size()) << Describe(posted);
    for (std::size_t i = 0; i < posted.size(); ++i) {
      EXPECT_EQ(posted[i].kind, c.expected[i].kind) << i;
      EXPECT_EQ(posted[i].at, c.expected[i].at) << i;
      EXPECT_EQ(posted[i].button, c.expected[i].button) << i;
      EXPECT_EQ(posted[i].down, c.expected[i].down) << i;
      EXPECT_EQ(posted[i].keysym, c.expected[i].keysym) << i;
      EXPECT_EQ(posted[i].steps, c.expected[i].steps) << i;
    }
  }
}

TEST_F(InputModuleTest, RejectedMessagesLeaveALine) {
  using namespace payload;
  // Each rejected message below leaves its own log line: wrong type, unknown display, short
  // payload, oversized relative move and an unmapped key code.
  Send(1, Move(1, 0.5f, 0.5f), 401);
  Send(1, Move(9, 0.5f, 0.5f));
  Send(1, std::vector<std::uint8_t>(10, 0));
  Send(12, Relative(50000, 0));
  Send(3, Key(200, 1));
  EXPECT_TRUE(Logged("Get invalid type 401"));
  EXPECT_TRUE(Logged("Pointer move on unknown display 9, ignored"));
  EXPECT_TRUE(Logged("Input channel 1 payload of 10 bytes is shorter than 24, ignored"));
  EXPECT_TRUE(Logged("Relative pointer move of 50000, 0 ignored"));
  EXPECT_TRUE(Logged("Key code 200 has no key here, ignored"));

  ::testing::internal::CaptureStdout();
  // Channel 4 has no handler and only prints its channel number. Click code 7 is outside 1 to 4
  // and prints its own line.
  Send(4, Click(1));
  Send(2, Click(7));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("EVENT_INPUT data dataChannel 4\n"), std::string::npos);
  EXPECT_NE(out.find("Unknow mouse click event 7\n"), std::string::npos);
}

TEST_F(InputModuleTest, KeyCodesArriveScrambledWithTheInputKey) {
  host.input.SetKey(0x5a5a1234);
  std::int32_t code = 37;  // L
  // Apply scrambles the code in place with the input key. The message carries the scrambled value,
  // and the module must undo it with the same key to get 37 back.
  host.input.Apply(code);
  Send(3, payload::Key(code, 1));
  std::int32_t minusOne = -1;
  // -1 scrambled the same way comes back as -1, which has no key, so only the first message posts
  // anything.
  host.input.Apply(minusOne);
  Send(3, payload::Key(minusOne, 1));
  auto posted = platform->TakePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].keysym, static_cast<std::uint32_t>('l'));
  EXPECT_TRUE(posted[0].down);
}

TEST_F(InputModuleTest, CapsLockFollowsByteSixOnPressAndRelease) {
  ::testing::internal::CaptureStdout();
  // Code 57 with byte six set turns caps lock on. The state follows byte six on both presses and
  // releases, and no key event is posted.
  Send(3, payload::Key(57, 1, 1));
  EXPECT_EQ(platform->CapsLock(), true);
  Send(3, payload::Key(57, 1, 0));  // a key-down message can switch it off
  EXPECT_EQ(platform->CapsLock(), false);
  Send(3, payload::Key(57, 0, 1));
  EXPECT_EQ(platform->CapsLock(), true);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("GET CAPSLOCK INFO false\n"), std::string::npos);
  EXPECT_NE(out.find("GET CAPSLOCK INFO true\n"), std::string::npos);
}

TEST_F(InputModuleTest, DoubleClickNeedsEachStepWithinFiftyMillisecondsOfTheLast) {
  platform->SetPointer({100, 100});
  ::testing::internal::CaptureStdout();
  // Press at (100, 100), release 20 ms later, then the pointer moves and a second press and
  // release follow 20 ms apart. Each step lands within 50 ms of the last, so all four events are
  // posted at the first press point and the log reports a 0.02 s interval.
  Send(2, payload::Click(1));
  clock.Advance(std::chrono::milliseconds(20));
  Send(2, payload::Click(2));
  clock.Advance(std::chrono::milliseconds(20));
  platform->SetPointer({130, 90});  // the hand moved a little between the clicks
  Send(2, payload::Click(1));
  clock.Advance(std::chrono::milliseconds(20));
  Send(2, payload::Click(2));
  std::string out = ::testing::internal::GetCapturedStdout();
  auto posted = platform->TakePosted();
  ASSERT_EQ(posted.size(), 4u);
  for (const auto& p : posted) EXPECT_EQ(p.at, (InputPoint{100, 100}));
  EXPECT_NE(out.find("Double click down !!!!!!!!\nInterval: 0.02, NSEvent.doubleClickInterval: 0.5\n"),
            std::string::npos);
  EXPECT_NE(out.find("Double click up !!!!!!!!\n"), std::string::npos);

  // The sequence is over: the next press starts a new one where the pointer is.
  clock.Advance(std::chrono::milliseconds(20));
  platform->SetPointer({130, 90});
  // The double-click release ended the sequence, so this press is posted at the current (130, 90)
  // even though it comes only 20 ms later.
  Send(2, payload::Click(1));
  posted = platform->TakePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].at, (InputPoint{130, 90}));
}

TEST_F(InputModuleTest, PressesSecondsApartAreTwoSingleClicks) {
  platform->SetPointer({100, 100});
  ::testing::internal::CaptureStdout();
  Send(2, payload::Click(1));
  clock.Advance(std::chrono::seconds(2));
  Send(2, payload::Click(2));
  clock.Advance(std::chrono::seconds(2));
  platform->SetPointer({300, 300});
  // Two seconds between steps is far beyond 50 ms, so this press is a new single click at (300,
  // 300) and no double-click line appears.
  Send(2, payload::Click(1));
  std::string out = ::testing::internal::GetCapturedStdout();
  auto posted = platform->TakePosted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[2].at, (InputPoint{300, 300}));
  EXPECT_EQ(out.find("Double click"), std::string::npos);
}

TEST_F(InputModuleTest, ClicksOfAnyCodeSetTheBlockFlag) {
  // A click code that posts nothing still sets the global mouse block.
  Send(2, payload::Click(7));
  EXPECT_TRUE(Module().InputHelper().IsGlobalMouseEventBlocked());
}

TEST_F(InputModuleTest, InputSettingIsAnsweredWithOne) {
  // An empty message on channel 8 is answered with type 1400 on channel 8, carrying the int32 1 in
  // little-endian order.
  Send(8, {});
  auto sent = host.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dataType, 1400);
  EXPECT_EQ(sent[0].dataChannel, 8);
  EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST_F(InputModuleTest, CursorLockCommandLocksUnlocksAndKeepsTheTimestamp) {
  // Command 3 with flag 1 and timestamp 77. The timestamp is stored at once, but the lock takes
  // effect only after the main queue is pumped.
  Send(5, payload::Command(3, 1, 77));
  EXPECT_EQ(Module().InputHelper().curTimestamp.load(), 77);
  MainQueue::Shared().Pump();
  EXPECT_TRUE(Module().InputHelper().IsCursorLocked());
  Send(5, payload::Command(4, 0, 99));  // not the lock command: nothing
  EXPECT_EQ(Module().InputHelper().curTimestamp.load(), 77);
  // Flag 0 unlocks, and the negative timestamp is stored as it is.
  Send(5, payload::Command(3, 0, -5));
  MainQueue::Shared().Pump();
  EXPECT_FALSE(Module().InputHelper().IsCursorLocked());
  EXPECT_EQ(Module().InputHelper().curTimestamp.load(), -5);
}

TEST_F(InputModuleTest, CallersOnSeveralThreadsAreSerialised) {
  // The desk channel's queue and the capture module both hand in messages, while the local user
  // moves and clicks and the headset pauses and resumes.
  auto& m = Module();
  m.StartInputHelper();
  constexpr int kRounds = 300;
  ::testing::internal::CaptureStdout();
  std::thread desk([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Clicks alternate codes 1 and 2 and keys alternate flags 1 and 0, so each round posts
      // exactly one button event and one key event.
      Send(2, payload::Click(1 + i % 2));
      Send(12, payload::Relative(3, 3));
      Send(3, payload::Key(0, i % 2));
    }
  });
  std::thread capture([&] {
    for (int i = 0; i < kRounds; ++i) {
      Send(1, payload::Move(2, 0.25f, 0.75f));
      // Only this thread sends channel 5, and it sends in order, so the last stored timestamp must
      // be 299.
      Send(5, payload::Command(3, i % 2, i));
    }
  });
  std::thread user([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Local motion and presses go to the host instead, so they add nothing to the posted events
      // counted below.
      platform->Play({LocalInputEvent::Kind::Motion, 0, 1, 1});
      platform->Play({LocalInputEvent::Kind::ButtonDown, 1});
      clock.Advance(std::chrono::milliseconds(1));
    }
  });
  std::thread status([&] {
    for (int i = 0; i < kRounds; ++i) m.SetClientStatus(i % 2);
  });
  desk.join();
  capture.join();
  user.join();
  status.join();
  // Runs the queued lock and unlock bodies before the counts are taken; the captured output is
  // thrown away.
  MainQueue::Shared().Pump();
  ::testing::internal::GetCapturedStdout();
  int buttons = 0, keys = 0;
  for (const auto& p : platform->TakePosted()) {
    buttons += p.kind == Kind::Button;
    keys += p.kind == Kind::Key;
  }
  // Exact counts show that no message was lost or doubled while the threads contended.
  EXPECT_EQ(buttons, kRounds);
  EXPECT_EQ(keys, kRounds);
  EXPECT_EQ(Module().InputHelper().curTimestamp.load(), kRounds - 1);
}

}  // namespace
}  // namespace ulmo::test
