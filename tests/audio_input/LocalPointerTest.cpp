// The computer's own pointer towards the headset: records, pacing and the send gate.
#include "tests/audio_input/InputFixture.h"

namespace ulmo::test {
namespace {

std::vector<std::uint8_t> Record(std::initializer_list<std::int32_t> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  std::size_t i = 0;
  for (std::int32_t v : values) wire::WriteInt32(out.data() + 4 * (i++), v);
  return out;
}

class LocalPointerTest : public InputFixture {
 protected:
  std::vector<std::vector<std::uint8_t>> Movements() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& s : host.OfType(1400))
      if (s.dataChannel == 4) out.push_back(s.bytes);
    return out;
  }
};

TEST_F(LocalPointerTest, MovementIsPacedToSixtyRecordsASecond) {
  auto& m = Module();
  clock.Advance(std::chrono::seconds(1));
  m.SendMouseMovement(3, 0);  // the first movement goes out at once
  clock.Advance(std::chrono::milliseconds(5));
  m.SendMouseMovement(2, 1);
  clock.Advance(std::chrono::milliseconds(20));
  m.SendMouseMovement(1, 1);
  EXPECT_EQ(Movements(), (std::vector<std::vector<std::uint8_t>>{Record({0, 3, 0, 0}), Record({0, 3, 2, 0})}));

  // Exactly 1/60 s after a record is still too early; a nanosecond later is not. The timestamp
  // is the one of the headset's last cursor-lock command.
  Send(5, payload::Command(3, 1, 77));
  host.Take();
  clock.Advance(InputModule::kMouseUpdateInterval);
  m.SendMouseMovement(5, -5);
  EXPECT_TRUE(Movements().empty());
  clock.Advance(std::chrono::nanoseconds(1));
  m.SendMouseMovement(1, 1);
  EXPECT_EQ(Movements(), (std::vector<std::vector<std::uint8_t>>{Record({0, 6, -4, 77})}));
}

TEST_F(LocalPointerTest, ClosedGateDropsRecordsAndKeepsTheRemainder) {
  auto& m = Module();
  clock.Advance(std::chrono::seconds(1));
  m.SendMouseMovement(1, 0);
  m.SendMouseMovement(4, 4);  // within 1/60 s: kept for the next record
  host.Take();

  ::testing::internal::CaptureStdout();
  m.SetClientStatus(1);
  clock.Advance(std::chrono::seconds(1));
  m.SendMouseMovement(100, 100);  // lost
  m.SendMouseClicked(1);
  m.SendMouseWheel(10);
  m.SetClientStatus(0);
  host.connected = false;
  m.SendMouseMovement(100, 100);
  m.SendMouseClicked(1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(host.Take().empty());
  EXPECT_EQ(out.find("process input module event"), std::string::npos);

  host.connected = true;
  m.SendMouseMovement(1, 2);
  EXPECT_EQ(Movements(), (std::vector<std::vector<std::uint8_t>>{Record({0, 5, 6, 0})}));
}

TEST_F(LocalPointerTest, ClickWheelAndCursorShapeRecords) {
  auto& m = Module();
  m.SendMouseClicked(3);
  m.SendMouseWheel(-30);
  m.SetClientStatus(1);
  m.SendCursorImage(8);  // no gate of its own: the host drops it while paused
  auto sent = host.Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].dataType, 1400);
  EXPECT_EQ(sent[0].dataChannel, 2);
  EXPECT_EQ(sent[0].bytes, Record({3}));
  EXPECT_EQ(sent[1].dataType, 1400);
  EXPECT_EQ(sent[1].dataChannel, 7);
  EXPECT_EQ(sent[1].bytes, Record({0, -30, 0, 0, 0, 0}));
  EXPECT_EQ(sent[2].dataType, 1101);
  EXPECT_EQ(sent[2].dataChannel, 0);
  EXPECT_EQ(sent[2].bytes, Record({4005, 8}));
}

TEST_F(LocalPointerTest, LocalInputReachesTheHeadsetThroughTheHelper) {
  auto& m = Module();
  m.StartInputHelper();
  clock.Advance(std::chrono::seconds(1));
  using K = LocalInputEvent::Kind;
  platform->Play({K::ButtonDown, 1});
  platform->Play({K::ButtonUp, 1});
  platform->Play({K::ButtonDown, 3});
  platform->Play({K::ButtonUp, 3});
  platform->Play({K::ButtonDown, 2});  // the middle button is not reported
  platform->Play({K::ButtonDown, 4});
  platform->Play({K::ButtonUp, 4});  // a wheel click is one press
  platform->Play({K::ButtonDown, 5});
  platform->Play({K::Motion, 0, 7, -2});
  std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> got;
  // (The helper's task may report a cursor shape meanwhile; only the pointer records count here.)
  for (const auto& s : host.OfType(1400)) got.emplace_back(s.dataChannel, s.bytes);
  EXPECT_EQ(got, (std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>>{
                     {2, Record({1})},
                     {2, Record({2})},
                     {2, Record({3})},
                     {2, Record({4})},
                     {7, Record({0, 10, 0, 0, 0, 0})},
                     {7, Record({0, -10, 0, 0, 0, 0})},
                     {4, Record({0, 7, -2, 0})},
                 }));
}

}  // namespace
}  // namespace ulmo::test
