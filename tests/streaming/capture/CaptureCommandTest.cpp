/*
 * Exercises the capture module's handling of commands given to ProcessMessage. Malformed commands
 * are refused with exactly one log line and change nothing. Query commands give exact replies.
 * Creating a capture needs a listed display and keeps one capture per handle. Cursor commands
 * reach either the input module or the running streams. Tests list displays with 1005 or call
 * StartCapture before creating captures, and drain host.Take between steps so each check sees only
 * the latest packets.
 */
#include <bit>
#include <cmath>
#include <limits>

#include "streaming/capture/CaptureRecords.h"
#include "tests/streaming/capture/CaptureModuleFixture.h"

namespace ulmo::testing {
namespace {

using CaptureCommandTest = CaptureModuleTest;

// Commands whose payload is too short, or whose fields hold values the records cannot carry, are
// refused with a log line and change nothing.
TEST_F(CaptureCommandTest, MalformedCommandsAreRefusedWithALogLine) {
  // A 1002 sent before any 1005 listing finds no display, so the listing comes first.
  Run(Command(1005));
  const DisplayID main = displays.MainDisplayID();
  Run(CreateCaptureCommand(main), 4);
  ASSERT_NE(WaitForStream(), nullptr);
  host.Take();

  auto badSlot = [](std::int32_t slot) { return EncodeInfoCommand(4, 9, slot); };
  // Sets bit 32 above the main display's id, a value that a 32-bit display id cannot hold.
  auto bigID = CreateCaptureCommand(std::uint64_t{1} << 32 | main);
  auto nanCursor = Command(4004, 40);
  wire::WriteUInt64(&nanCursor[8], 4);
  // Writes a NaN x coordinate into an otherwise well-formed 4004 command for capture handle 4.
  wire::WriteInt32(&nanCursor[32], std::bit_cast<std::int32_t>(std::numeric_limits<float>::quiet_NaN()));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::int32_t channel;
    const char* logged;
  } cases[] = {
      {"empty", {}, 5, "Capture command too short, length 0"},
      {"three bytes", {0xEA, 0x03, 0}, 5, "Capture command too short, length 3"},
      {"1002 short", Command(1002, 15), 5, "Capture command 1002 too short, length 15"},
      {"1008 short", Command(1008, 27), 5, "Capture command 1008 too short, length 27"},
      {"4004 short", Command(4004, 39), 5, "Capture command 4004 too short, length 39"},
      {"4006 short", Command(4006, 7), 5, "Capture command 4006 too short, length 7"},
      {"1002 id above 32 bits", bigID, 5, "is not a display id"},
      {"1002 negative channel", CreateCaptureCommand(main), -2, "refused, capture handle -2"},
      {"1008 slot 4", badSlot(4), 0, "refused, encode slot 4"},
      {"1008 slot -1", badSlot(-1), 0, "refused, encode slot -1"},
      {"4004 not a number", nanCursor, 0, "SetCursorPosition refused"},
  };
  for (const auto& c : cases) {
    // Counting before and after catches a refusal logged twice or not at all, even when an earlier
    // case left the same fragment.
    const auto before = Logged(c.logged);
    module->ProcessMessage(100, c.channel, c.bytes.data(), static_cast<std::int32_t>(c.bytes.size()));
    EXPECT_EQ(Logged(c.logged), before + 1) << c.name;
    EXPECT_TRUE(host.Take().empty()) << c.name;
  }
  // The refusals left the one capture in place, with its encode handle still 0 because no slot
  // command was accepted.
  EXPECT_EQ(module->CaptureCount(), 1u);
  EXPECT_EQ(module->Capture(4)->m_encodeHandle.load(), 0u);

  // A 302 without its eight bytes makes no display.
  Idd(302, {1, 0, 0});
  EXPECT_EQ(Logged("EVENT_IDD_CREATE_MONITOR too short, length 3"), 1u);
  EXPECT_TRUE(displays.VirtualEntries().empty());
}

TEST_F(CaptureCommandTest, RepliesOfTheQueryCommands) {
  Run(Command(1010));
  auto sent = host.Take();
  ASSERT_EQ(sent.size(), 2u);
  // Command 1010 answers with two 1101 packets, the first carrying 12345 at offset 8 and the
  // second 0.
  EXPECT_EQ(wire::ReadUInt64(&sent[0].bytes[8]), 12345u);
  EXPECT_EQ(wire::ReadUInt64(&sent[1].bytes[8]), 0u);
  for (const auto& s : sent) EXPECT_EQ(s.dataType, 1101);

  Run(Command(1006));
  sent = host.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, capture::Reply1006());

  // Without a virtual display the main display is the one entry.
  Run(Command(1005));
  sent = host.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, capture::MonitorListReply(displays.MainDisplayID(), 0));
  EXPECT_EQ(sent[1].bytes, capture::MonitorListTerminator());
  EXPECT_EQ(sent[0].dataChannel, 0);

  // Negative, unknown and print-only commands send nothing.
  for (std::int32_t command : {-5, 1001, 1003, 1004, 1007, 1009, 1011, 5001, 5002}) Run(Command(command));
  EXPECT_TRUE(host.Take().empty());
  EXPECT_EQ(Logged("Capture Unknown type 100, msg 1004"), 1u);
  EXPECT_EQ(Logged("msg -5"), 0u);
}

TEST_F(CaptureCommandTest, CreateCaptureFindsOnlyListedDisplaysAndKeepsOneCapturePerHandle) {
  const DisplayID main = displays.MainDisplayID();
  // With no listing yet, the module has no active displays, so the capture is refused with count 0
  // and nothing is sent.
  Run(CreateCaptureCommand(main), 3);
  EXPECT_TRUE(host.Take().empty());
  EXPECT_EQ(Logged("CaptureModule::CreateDesktopCapture failed, hmonitor[" + std::to_string(main) +
                   "] not found, active display count 0"),
            1u);

  StartCapture(main, 3);
  host.Take();
  ASSERT_NE(WaitForStream(), nullptr);
  // A second 1002 for handle 3 is answered with one 306 reply but makes no second capture or
  // stream.
  Run(CreateCaptureCommand(main), 3);
  auto sent = host.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, Bytes(capture::CreateCaptureReply(306, main, 3)));
  EXPECT_EQ(module->CaptureCount(), 1u);
  EXPECT_EQ(capture.StreamsMade(), 1);

  // A physical display gets the capture's default rate and no size wait.
  auto c = module->Capture(3);
  EXPECT_EQ(c->m_fps, 60);
  EXPECT_EQ(sleeps.load(), 0);
  EXPECT_EQ(c->StreamConfig()->minimumFrameIntervalTimescale, 60);

  // 1003 ends nothing.
  Run(Command(1003), 3);
  EXPECT_EQ(module->CaptureCount(), 1u);
  EXPECT_TRUE(c->IsRunning());
}

TEST_F(CaptureCommandTest, OnlyTheFirstCaptureCarriesSoundAndMirroringWaitsForEveryEncoder) {
  const DisplayID a = CreateMonitor(0), b = CreateMonitor(1);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  StartCapture(a, 1);
  ASSERT_NE(WaitForStream(1), nullptr);
  Run(CreateCaptureCommand(b), 2);
  ASSERT_NE(WaitForStream(2), nullptr);
  EXPECT_EQ(module->Capture(1)->m_fps, 60);
  // Only capture 1 carries sound, so capture 2's stream has audio off.
  EXPECT_FALSE(module->Capture(2)->StreamConfig()->capturesAudio);

  // Encode info for capture 1 alone does not complete: no completion line and no display
  // configuration until capture 2 also has its encoder.
  Run(EncodeInfoCommand(1, 11, 0));
  EXPECT_EQ(Logged("CaptureModule::SetFrameCaptureEncodeInfo() capture[1]encode[11]"), 1u);
  EXPECT_EQ(Logged("SetFrameCaptureEncodeInfo() complete"), 0u);
  EXPECT_TRUE(displays.configurations.empty());

  Run(EncodeInfoCommand(7, 12, 1));
  // An unknown capture handle is logged together with the current capture count of 2.
  EXPECT_EQ(Logged("can't find target capture [7], captureer count 2"), 1u);

  Run(EncodeInfoCommand(2, 12, 3));
  EXPECT_EQ(Logged("SetFrameCaptureEncodeInfo() complete"), 1u);
  EXPECT_EQ(displays.configurations.size(), 1u);
  EXPECT_EQ(module->Capture(2)->m_encodeSlot.load(), 3);
}

TEST_F(CaptureCommandTest, CursorPositionGoesToTheInputModuleDescrambled) {
  // Each coordinate's bits pass through host.input.Apply with this key before being written. The
  // record sent must carry the original 0.25 and 0.75, so the module has to reverse the step.
  host.input.SetKey(0x00000000A5A5A5A5ull);
  StartCapture(displays.MainDisplayID(), 6);
  host.Take();
  auto command = [&](std::uint64_t window, std::uint64_t handle, float x, float y) {
    auto bytes = Command(4004, 40);
    wire::WriteUInt64(&bytes[8], handle);
    wire::WriteUInt64(&bytes[16], window);
    std::int32_t xs = std::bit_cast<std::int32_t>(x), ys = std::bit_cast<std::int32_t>(y);
    host.input.Apply(xs);
    host.input.Apply(ys);
    wire::WriteInt32(&bytes[32], xs);
    wire::WriteInt32(&bytes[36], ys);
    return bytes;
  };
  Run(command(0, 6, 0.25f, 0.75f));
  auto sent = host.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dataType, 400);
  // Cursor records go to the input module as type 400 on channel 1, whichever capture channel the
  // command named.
  EXPECT_EQ(sent[0].dataChannel, 1);
  EXPECT_EQ(sent[0].bytes, Bytes(capture::CursorPositionRecord(displays.MainDisplayID(), 0.25f, 0.75f)));
  // A window handle, a zero capture handle or an unknown one: nothing is sent.
  Run(command(9, 6, 0.5f, 0.5f));
  Run(command(0, 0, 0.5f, 0.5f));
  Run(command(0, 8, 0.5f, 0.5f));
  EXPECT_TRUE(host.Take().empty());
}

TEST_F(CaptureCommandTest, CursorDrawingReachesRunningCapturesOnlyUntilANewCaptureStarts) {
  StartCapture(displays.MainDisplayID(), 1);
  FakeCaptureStream* first = WaitForStream(1);
  ASSERT_NE(first, nullptr);
  auto draw = Command(4006, 8);
  // The int at offset 4 set to 1 turns cursor drawing on.
  wire::WriteInt32(&draw[4], 1);
  Run(draw);
  // Draining lets the queued change reach the running stream before its configuration is read.
  module->DrainForTesting();
  EXPECT_TRUE(module->IsDrawCursor());
  EXPECT_TRUE(first->Configuration().showsCursor);
  EXPECT_TRUE(module->Capture(1)->StreamConfig()->showsCursor);

  Run(CreateCaptureCommand(displays.MainDisplayID()), 2);
  FakeCaptureStream* second = WaitForStream(2);
  ASSERT_NE(second, nullptr);
  // The new capture's stream starts with the cursor off, although the module still reports cursor
  // drawing on.
  EXPECT_FALSE(second->Configuration().showsCursor);
}

}  // namespace
}  // namespace ulmo::testing
