/*
 * Drives an EncoderModule built over the fixture's fake host, encoder factory and clock. Headset
 * commands go in through ProcessClientMessage and capture records through
 * ProcessCaptureModuleMessage, and the tests check what reaches the host and the fake encoder.
 * Command and ServerInfo build wire records with the wire helpers, while CreateEncoder and
 * FeedRecord wrap the two input paths. The tests cover handle numbering, keep-alive and
 * server-information replies, OS release parsing, refusal of short commands, fan-out of commands
 * to encoders, packet scrambling, the frame path to the headset, and stopping every encoder.
 */
#include "streaming/encoder/EncoderModule.h"

#include <gtest/gtest.h>

#include "../../Shared/Encode/FakeEncoderFixture.h"
#include "desk_protocol/WireBytes.h"

namespace ulmo::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An encoder command as the headset sends it: command, argument, handle, then level or token.
Bytes Command(std::int32_t command, std::int32_t argument = 0, std::uint64_t handle = 0, std::uint64_t tail = 0,
              std::size_t length = 24) {
  // The full 24 bytes are written first and then cut to length, so a short length drops trailing
  // fields; length 4, for example, keeps only the command.
  Bytes b(24, 0);
  wire::WriteInt32(b.data(), command);
  wire::WriteInt32(b.data() + 4, argument);
  wire::WriteUInt64(b.data() + 8, handle);
  wire::WriteUInt64(b.data() + 16, tail);
  b.resize(length);
  return b;
}

Bytes ServerInfo(std::int32_t kind, const std::string& text) {
  // A 132-byte record holds the kind in its first four bytes, then the text, with the rest left
  // zero.
  Bytes b(132, 0);
  wire::WriteInt32(b.data(), kind);
  std::copy(text.begin(), text.end(), b.begin() + 4);
  return b;
}

class EncoderModuleTest : public FakeEncoderFixture {
 protected:
  std::unique_ptr<EncoderModule> MakeModule(OsVersion os = {6, 1, 0}) {
    return std::make_unique<EncoderModule>(host, factory, os, clock);
  }
  void Send(EncoderModule& m, const Bytes& command) {
    m.ProcessClientMessage(command.data(), static_cast<std::int32_t>(command.size()));
  }
  std::uint64_t CreateEncoder(EncoderModule& m, std::int32_t type) {
    // Clearing the host first makes the last 1212 reply this create's own; its handle sits at
    // offset 8, and 0 comes back when no reply came.
    host.Take();
    Send(m, Command(3001, type));
    auto replies = host.OfType(1212);
    return replies.empty() ? 0 : wire::ReadUInt64(replies.back().bytes.data() + 8);
  }
  int FeedRecord(EncoderModule& m, std::uint64_t handle, std::int32_t command = 1001) {
    HeapSurface* s = HeapSurface::Make(64, 64);
    CaptureFrameRecord r = RecordFor(s, handle);
    r.command = command;
    const auto bytes = r.Encode();
    m.ProcessCaptureModuleMessage(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // The count is read after the module handled the record and before the test's own Release; the
    // tests expect 1 whether the record was dropped or submitted.
    const int refs = s->RetainCountForTesting();
    s->Release();
    return refs;
  }
};

TEST_F(EncoderModuleTest, CreateRepliesWithTheTypeAndAHandleCountedFromEncodersAndConnects) {
  auto m = MakeModule();
  m->AddConnectIndex();
  struct Case {
    std::int32_t type;
    std::uint64_t handle;
    bool encoderMade;
  };
  // Handles follow 10000 times the create count plus the connect count: the fourth create gives
  // 40001, and after a second AddConnectIndex the fifth gives 50002. Types 5 and 6 get a reply but
  // no encoder.
  const Case cases[] = {{2, 10001, true}, {3, 20001, true}, {5, 30001, false}, {6, 40001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    host.Take();
    Send(*m, Command(3001, c.type));
    const auto replies = host.Take();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].dataType, 1212);
    EXPECT_EQ(replies[0].dataChannel, 0);
    Bytes expected(16, 0);
    wire::WriteInt32(expected.data() + 4, c.type);
    wire::WriteUInt64(expected.data() + 8, c.handle);
    EXPECT_EQ(replies[0].bytes, expected);
    EXPECT_EQ(m->EncoderForTesting(c.handle) != nullptr, c.encoderMade);
  }
  m->AddConnectIndex();
  EXPECT_EQ(CreateEncoder(*m, 2), 50002u);
  // Frames for a handle without encoder are dropped, their surface released.
  EXPECT_EQ(FeedRecord(*m, 40001), 1);
}

TEST_F(EncoderModuleTest, KeepAliveCompatAndServerInformationReplies) {
  auto m = MakeModule({6, 1, 0});
  // Four-byte commands carry only the command field; 2004 yields one 1211 reply, and 3002 yields
  // one 1214 and three 1215 records.
  Send(*m, Command(2004, 0, 0, 0, 4));
  Send(*m, Command(3002, 0, 0, 0, 4));
  const auto sent = host.Take();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].dataType, 1211);
  EXPECT_EQ(sent[0].bytes, Bytes(16, 0));
  EXPECT_EQ(sent[1].dataType, 1214);
  EXPECT_EQ(sent[1].bytes, (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0x86, 0x70, 0, 0}));
  EXPECT_EQ(sent[2].dataType, 1215);
  EXPECT_EQ(sent[2].bytes, ServerInfo(0, "1.0.0"));
  EXPECT_EQ(sent[3].bytes, ServerInfo(1, "6.1.0"));
  EXPECT_EQ(sent[4].bytes, ServerInfo(2, "beta"));
  for (const auto& s : sent) EXPECT_EQ(s.dataChannel, 0);

  // A release of 14 or later sets the lowest capability bit; no version, no record of kind 0.
  host.version.clear();
  auto later = MakeModule({14, 4, 1});
  Send(*later, Command(3002, 0, 0, 0, 4));
  const auto again = host.Take();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].bytes, (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0x87, 0x70, 0, 0}));
  EXPECT_EQ(again[1].bytes, ServerInfo(1, "14.4.1"));
  EXPECT_EQ(again[2].bytes, ServerInfo(2, "beta"));
}

TEST_F(EncoderModuleTest, OsReleaseNumbers) {
  struct Case {
    const char* release;
    int major, minor, patch;
  };
  // Only the leading dot-separated numbers count: a fourth number or a suffix is ignored, a
  // missing field reads 0, and text without digits gives all zeros.
  for (const Case c : {Case{"6.1.0-18-amd64", 6, 1, 0}, Case{"5.15.133.1-microsoft-standard-WSL2", 5, 15, 133},
                       Case{"6.8", 6, 8, 0}, Case{"", 0, 0, 0}, Case{"rc", 0, 0, 0}}) {
    const OsVersion v = ParseOsRelease(c.release);
    EXPECT_EQ(v.major, c.major) << c.release;
    EXPECT_EQ(v.minor, c.minor) << c.release;
    EXPECT_EQ(v.patch, c.patch) << c.release;
  }
}

TEST_F(EncoderModuleTest, ShortCommandsAreRefusedAndSendNothing) {
  auto m = MakeModule();
  const std::uint64_t handle = CreateEncoder(*m, 2);
  host.Take();
  const Bytes shortOnes[] = {Command(2004, 0, 0, 0, 3), Command(3001, 2, 0, 0, 7), Command(2003, 0, handle, 0, 15),
                             Command(2005, 0, 0, 0, 19), Command(2007, 5, 0, 0, 7), Command(3002, 0, 0, 0, 2)};
  for (const Bytes& b : shortOnes) Send(*m, b);
  // A null buffer with a full length is refused too, which makes seven refusals with the six short
  // commands.
  m->ProcessClientMessage(nullptr, 24);
  EXPECT_TRUE(host.Take().empty());
  EXPECT_EQ(LogCount("refused"), 7u);
  // The refused 2007 command left the default bitrate at its starting value.
  EXPECT_EQ(m->EncoderForTesting(handle)->DefaultBitrate(), 30'000'000);
}

TEST_F(EncoderModuleTest, CommandsReachEveryEncoderOrTheAddressedOne) {
  auto m = MakeModule();
  // Without encoders: nothing happens and nothing is sent.
  for (const Bytes& b : {Command(2003, 0, 10001), Command(2005, 0, 0, 2), Command(2007, 20)}) Send(*m, b);
  EXPECT_TRUE(host.Take().empty());
  const std::uint64_t a = CreateEncoder(*m, 2), b = CreateEncoder(*m, 2);
  Send(*m, Command(2007, 20));
  Send(*m, Command(2005, 0, 0, 2));
  for (std::uint64_t h : {a, b}) {
    // Argument 20 of command 2007 reached both encoders as 20'000'000.
    EXPECT_EQ(m->EncoderForTesting(h)->DefaultBitrate(), 20'000'000);
    EXPECT_EQ(m->EncoderForTesting(h)->CurrentBitrate(), 20'000'000);  // no session yet: level not applied
  }
  // Command 2001 marks only the addressed encoder ready; 2003 then makes that encoder's next
  // submission a forced key frame.
  Send(*m, Command(2001, 0, a));
  EXPECT_TRUE(m->EncoderForTesting(a)->m_decoderReady);
  EXPECT_FALSE(m->EncoderForTesting(b)->m_decoderReady);
  EXPECT_EQ(FeedRecord(*m, a), 1);
  Send(*m, Command(2003, 0, a));
  EXPECT_EQ(FeedRecord(*m, a), 1);
  ASSERT_EQ(Submissions(), 2u);
  EXPECT_TRUE(SubmissionAt(1).forceKeyFrame);
  // Records of another command are not frames; their surface is released all the same.
  EXPECT_EQ(FeedRecord(*m, a, 1002), 1);
  EXPECT_EQ(Submissions(), 2u);
}

TEST_F(EncoderModuleTest, PacketsAreScrambledWithTheVideoKeyOnlyOverTheirLength) {
  auto m = MakeModule();
  Bytes packet(110);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
  Bytes plain = packet;
  m->OnEncodedData(5, 0, plain.data(), static_cast<std::int32_t>(plain.size()));
  const std::uint64_t key = 0x8877665544332211ull;
  m->SetEncryptKey(key);
  Bytes scrambled = packet;
  m->OnEncodedData(5, 0, scrambled.data(), static_cast<std::int32_t>(scrambled.size()));
  Bytes big(200, 0xAB);
  m->OnEncodedData(5, 0, big.data(), static_cast<std::int32_t>(big.size()));
  const auto sent = host.Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].toHeadset);
  EXPECT_EQ(sent[0].dataType, 5);
  EXPECT_EQ(sent[0].bytes, packet);
  Bytes expected = packet;
  // Byte i is XORed with byte i mod 8 of the key in little-endian order, which for this key is
  // 0x11 times (i mod 8 + 1).
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] ^= static_cast<std::uint8_t>(0x11 * (i % 8 + 1));
  EXPECT_EQ(sent[1].bytes, expected);
  // In the 200-byte packet only the first 128 bytes are scrambled.
  for (std::size_t i = 0; i < 200; ++i)
    EXPECT_EQ(sent[2].bytes[i], i < 128 ? (0xAB ^ (0x11 * (i % 8 + 1))) : 0xAB) << i;
  // Paused: the packet is not sent.
  host.status.setClientStatus(1);
  m->OnEncodedData(5, 0, big.data(), static_cast<std::int32_t>(big.size()));
  EXPECT_TRUE(host.Take().empty());
}

TEST_F(EncoderModuleTest, EncodedFramesTravelFromRecordToHeadset) {
  auto m = MakeModule();
  const std::uint64_t handle = CreateEncoder(*m, 2);
  host.Take();
  EXPECT_EQ(FeedRecord(*m, handle), 1);
  ASSERT_TRUE(Deliver({0, 0, 1, 0x41, 0x77}, false));
  const auto sent = host.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dataType, 5);
  EXPECT_EQ(HeaderOf(sent[0].bytes).encodeHandle, handle);
  // The 96 header bytes come first, then the payload: the five delivered bytes grow to six.
  EXPECT_EQ(sent[0].bytes.size(), 96u + 6u);  // the 3-byte start code leaves as 4 bytes
}

TEST_F(EncoderModuleTest, StopAllEncodersStopsAndForgetsEveryEncoder) {
  auto m = MakeModule();
  const std::uint64_t a = CreateEncoder(*m, 2);
  CreateEncoder(*m, 6);
  EXPECT_EQ(FeedRecord(*m, a), 1);
  m->StopAllEncoders();
  EXPECT_TRUE(fake->invalidated);
  EXPECT_EQ(m->EncoderForTesting(a), nullptr);
  host.Take();
  Send(*m, Command(2003, 0, a));
  EXPECT_EQ(FeedRecord(*m, a), 1);
  EXPECT_TRUE(host.Take().empty());
  // The record fed after the stop is not submitted; the one submission counted is from before the
  // stop.
  EXPECT_EQ(Submissions(), 1u);
  // Type 6 made no encoder, so only one stop is logged.
  EXPECT_EQ(LogCount("Stop encoder: " + std::to_string(a)), 1u);
}

}  // namespace
}  // namespace ulmo::testing
