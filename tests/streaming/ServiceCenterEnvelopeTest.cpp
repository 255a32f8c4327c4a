/*
 * Tests how the desk host handles guaranteed envelopes, which are received here as type 12 packets
 * with a 16-byte header of inner type, inner channel, length and key. The fixture starts the host
 * with every permission granted. It feeds envelopes through the fake channel and reads back the
 * acknowledgements and the calls the fake modules logged. The tests pin down when an envelope is
 * acknowledged, when it is routed, how LastDataKey moves and when it is reset.
 */
#include <gmock/gmock.h>

#include "tests/streaming/DeskHostFixture.h"

namespace ulmo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Envelopes : public DeskHostFixture {
 protected:
  void SetUp() override {
    DeskHostFixture::SetUp();
    StartGranted();
  }
  // The acknowledgements sent since the last call: the key of each, in order.
  std::vector<std::int32_t> Acks() {
    // Every send is expected to be an acknowledgement with an empty payload; its data channel
    // holds the key.
    std::vector<std::int32_t> keys;
    for (auto& s : channel->TakeSent()) {
      EXPECT_EQ(s.dataType, desk::KX_DATA_TYPE_GUARANTEED);
      EXPECT_TRUE(s.bytes.empty());
      keys.push_back(s.channel);
    }
    return keys;
  }
};

TEST_F(Envelopes, AcknowledgeBeforeTheDuplicateTestAndDropRepeats) {
  // The envelope is acknowledged and also routed: inner type 100 goes to capture on channel 2.
  Receive(12, 0, Envelope(100, 2, 5, {0x0a, 0x0b}));
  EXPECT_THAT(Acks(), ElementsAre(5));
  EXPECT_THAT(calls.Take(), ElementsAre("capture.ProcessMessage 100 ch2 [0a 0b]"));
  EXPECT_EQ(service->LastDataKey(), 5);

  // The same key again (our acknowledgement was lost) and an older one: both acknowledged, neither routed.
  Receive(12, 0, Envelope(100, 2, 5, {0x0a, 0x0b}));
  Receive(12, 0, Envelope(100, 2, 4, {0x0a, 0x0b}));
  EXPECT_THAT(Acks(), ElementsAre(5, 4));
  EXPECT_THAT(calls.Take(), IsEmpty());
  EXPECT_EQ(logs->Count("Received data that has been callbacked 100"), 2u);

  // Key 6 is above 5, so this envelope is routed; inner type 801 goes to the microphone.
  Receive(12, 0, Envelope(801, 0, 6, {0x01}));
  EXPECT_THAT(Acks(), ElementsAre(6));
  EXPECT_THAT(calls.Take(), ElementsAre("mic.ProcessAudioInputCommand 801 [01]"));
}

TEST_F(Envelopes, TheInnerLengthBoundsThePayloadAndTrailingBytesAreNotPassedOn) {
  auto bytes = Envelope(200, 0, 1, {0x01, 0x02});
  // The extra byte lies beyond the announced length of 2 and is not passed on.
  bytes.push_back(0xEE);
  Receive(12, 0, bytes);
  EXPECT_THAT(Acks(), ElementsAre(1));
  EXPECT_THAT(calls.Take(), ElementsAre("encoder.ProcessClientMessage [01 02]"));
}

TEST_F(Envelopes, MalformedPrefixesAreDroppedWithoutAcknowledgement) {
  auto overLong = Int32Bytes({100, 0, 5, 1});
  overLong.insert(overLong.end(), {1, 2, 3, 4});  // announces 5, carries 4
  // Five malformed inputs: empty, 15 bytes (short of the header), too few bytes for the announced
  // length, a negative length and INT32_MAX. None is acknowledged, and LastDataKey keeps its
  // starting value of INT32_MIN.
  const std::vector<std::vector<std::uint8_t>> malformed = {
      {},
      std::vector<std::uint8_t>(15, 0),
      overLong,
      Int32Bytes({100, 0, -1, 1}),
      Int32Bytes({100, 0, INT32_MAX, 1}),
  };
  for (const auto& bytes : malformed) Receive(12, 0, bytes);
  EXPECT_THAT(channel->TakeSent(), IsEmpty());
  EXPECT_THAT(calls.Take(), IsEmpty());
  EXPECT_EQ(service->LastDataKey(), INT32_MIN);
}

TEST_F(Envelopes, AnEnvelopeInsideAnEnvelopeIsAnUnknownType) {
  // Inner type 12 is not unwrapped again. The outer key 3 is acknowledged and the inner type is
  // logged as unknown.
  Receive(12, 0, Envelope(12, 0, 3, Envelope(100, 0, 4, {})));
  EXPECT_THAT(Acks(), ElementsAre(3));
  EXPECT_THAT(calls.Take(), IsEmpty());
  EXPECT_TRUE(logs->Contains("Unknow data type 12"));
}

TEST_F(Envelopes, TheSmallestKeyIsNeverAccepted) {
  // INT32_MIN is the reset value, so a key equal to it is never above the last one. INT32_MIN + 1
  // is the lowest key that gets routed.
  Receive(12, 0, Envelope(100, 0, INT32_MIN, {}));
  EXPECT_THAT(Acks(), ElementsAre(INT32_MIN));
  EXPECT_THAT(calls.Take(), IsEmpty());
  Receive(12, 0, Envelope(100, 0, INT32_MIN + 1, {}));
  EXPECT_THAT(calls.Take(), ElementsAre("capture.ProcessMessage 100 ch0 []"));
}

TEST_F(Envelopes, WhilePausedTheMessageIsRoutedButNotAcknowledged) {
  status.setClientStatus(CLIENT_STATUS_PAUSE);
  // Discards the module calls made by the status change.
  calls.Take();
  Receive(12, 0, Envelope(400, 3, 9, {0x07}));
  EXPECT_THAT(channel->TakeSent(), IsEmpty());
  EXPECT_THAT(calls.Take(), ElementsAre("input.ProcessInputEvent 400 ch3 [07]"));
  EXPECT_TRUE(logs->Contains("Return guaranteeDataHistory dataType: 400, key 9"));
}

TEST_F(Envelopes, TheLastKeyIsResetOnlyWhenAConnectedChannelDisconnects) {
  // A disconnect report with no connect before it changes nothing.
  Receive(12, 0, Envelope(100, 0, 10, {}));
  // There was no connect before this, so the disconnect leaves key 10 in place.
  channel->Disconnect(ConnectionTypes::TCP);
  EXPECT_EQ(service->LastDataKey(), 10);

  channel->Connect(ConnectionTypes::TCP);
  EXPECT_EQ(service->LastDataKey(), 10);  // a connect does not reset it either
  channel->Disconnect(ConnectionTypes::TCP);
  // A disconnect after a connect resets the key to INT32_MIN, so key 1 below is routed even though
  // it is lower than 10.
  EXPECT_EQ(service->LastDataKey(), INT32_MIN);
  calls.Take();
  channel->TakeSent();

  Receive(12, 0, Envelope(100, 0, 1, {}));
  EXPECT_THAT(calls.Take(), ElementsAre("capture.ProcessMessage 100 ch0 []"));
}

}  // namespace
}  // namespace ulmo::testing
