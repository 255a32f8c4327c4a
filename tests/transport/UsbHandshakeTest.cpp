// Both channels' USB handshakes and read rules, read by read, on the fake host.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "tests/transport/UsbFixture.h"

namespace ulmo::testing {
namespace {

struct HandshakeCase {
  const char* name;
  Submodules channel;
  std::vector<Bytes> reads;
  std::vector<Bytes> writes;        // what went out, in order
  std::vector<bool> states;         // what the owner heard
  std::vector<std::string> logged;  // lines (ends of) that must be there
  bool ready;
};

Bytes NameReply(const std::string& name) {
  Bytes out = Record(46, kUsbControlMagic, static_cast<std::uint32_t>(16 + name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Bytes Head(Bytes bytes, std::size_t n) {
  bytes.resize(n);
  return bytes;
}

class UsbHandshakeTable : public UsbModuleTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(UsbHandshakeTable, RepliesClaimsAndLogs) {
  const HandshakeCase& c = GetParam();
  Make(c.channel);
  SetServerName("HeadRoom");
  auto interface = Plug(7);
  for (const auto& read : c.reads) Feed(*interface, read);
  EXPECT_EQ(interface->Writes(), c.writes);
  EXPECT_EQ(States(), c.states);
  EXPECT_EQ(m_usb->IsReady(), c.ready);
  EXPECT_EQ(m_channel->CurrentConnectionType(), c.ready ? ConnectionTypes::USB : ConnectionTypes::NONE);
  for (const auto& line : c.logged) EXPECT_EQ(LinesEndingWith(line).size(), 1u) << line;
}

const Submodules kDesk = Submodules::UlmoDesk;
const Submodules kHub = Submodules::UlmoHub;

INSTANTIATE_TEST_SUITE_P(
    Reads, UsbHandshakeTable,
    ::testing::Values(
        HandshakeCase{"DeskConnect", kDesk, {Record(1)}, {Record(2)}, {true}, {"Return connect request res 0"}, true},
        HandshakeCase{"DeskLookup", kDesk, {Record(20)}, {Record(21)}, {}, {"Return connect lookup res 0"}, false},
        HandshakeCase{"DeskLookupThenConnectInOneRead", kDesk, {Join({Record(20), Record(1)})},
                      {Record(21), Record(2)}, {true}, {}, true},
        HandshakeCase{"DeskLengthPastTheRead", kDesk, {Record(1, kUsbControlMagic, 32)}, {}, {}, {}, false},
        HandshakeCase{"DeskWrongMagic", kDesk, {Record(1, 0x12345678)}, {}, {},
                      {"USB packet verify failed, drop data", "Unrecognized header: 0"}, false},
        HandshakeCase{"DeskUnknownCode", kDesk, {Record(5)}, {}, {}, {"Unrecognized header: 5"}, false},
        HandshakeCase{"DeskRefusesHubCodes", kDesk, {Record(41)}, {}, {}, {"Unrecognized header: 41"}, false},
        HandshakeCase{"DeskShortRecord", kDesk, {Head(Record(1), 10)}, {}, {},
                      {"USB control record is short, 10 bytes dropped"}, false},
        HandshakeCase{"HubConnect", kHub, {Record(41)}, {Record(42)}, {true}, {"Return connect request"}, true},
        HandshakeCase{"HubLookup", kHub, {Record(45)}, {NameReply("HeadRoom")}, {}, {"Return connect lookup res 0"},
                      false},
        HandshakeCase{"HubOnlyFirstRecordOfARead", kHub, {Join({Record(41), Record(45)})}, {Record(42)}, {true}, {},
                      true},
        HandshakeCase{"HubRefusesDeskConnect", kHub, {Record(1)}, {}, {}, {"Unsupport TQ connect request"}, false},
        HandshakeCase{"HubRefusesDeskLookup", kHub, {Record(20)}, {}, {}, {"Unsupport TQ connect lookup"}, false},
        HandshakeCase{"HubDisconnectWhileNotReady", kHub, {Record(44)}, {}, {}, {"Unknown header 44"}, false},
        HandshakeCase{"HubEightBytesCountTheRestAsZero", kHub, {Head(Record(41), 8)}, {Record(42)}, {true}, {},
                      true},
        HandshakeCase{"HubSixBytesFailTheMagic", kHub, {Head(Record(41), 6)}, {}, {},
                      {"Packet verify failed, drop data"}, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(UsbModuleTest, HubLookupNamesTheServerInUtf8AndFallsBackToTheDefault) {
  Make(kHub);
  auto interface = Plug(7);
  SetServerName(std::nullopt);
  Feed(*interface, Record(45));
  SetServerName("Büro-Rechner");
  Feed(*interface, Record(45));
  // A name the settings hold as broken UTF-8, far longer than a read: cut and repaired.
  SetServerName(std::string(5000, 'a') + "\xff");
  Feed(*interface, Record(45));
  auto writes = interface->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], NameReply("ULMO Hub Mac"));
  EXPECT_EQ(DecodeUsbControlRecord(writes[0].data()).length, 28u);
  EXPECT_EQ(writes[1], NameReply("Büro-Rechner"));
  EXPECT_EQ(writes[1].size(), 16u + 13u);  // bytes, not letters
  EXPECT_EQ(writes[2].size(), kUsbReadSize);
  EXPECT_EQ(DecodeUsbControlRecord(writes[2].data()).length, kUsbReadSize);
}

TEST_F(UsbModuleTest, DeskPacketsFollowTheHandshakeInOneReadAndSplitAcrossTheRead) {
  Make(kDesk);
  auto interface = Plug(7);
  Feed(*interface, Join({Record(1), Packet(9, 2, 12)}));
  ASSERT_TRUE(m_usb->IsReady());
  // 40 + 28 (a keep-alive-like packet with a negative type) + 60 bytes.
  Feed(*interface, Join({Packet(10, 1, 12, 0x11), Packet(-1, -1, 0), Packet(11, 3, 32, 0x22)}));
  Feed(*interface, Packet(12, 0, 0));
  auto packets = m_owner.Packets();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].dataType, 9);
  EXPECT_EQ(packets[0].via, ConnectionTypes::USB);
  EXPECT_EQ(packets[1].dataType, 10);
  EXPECT_EQ(packets[1].payload, Bytes(12, 0x11));
  EXPECT_EQ(packets[2].dataType, 11);
  EXPECT_EQ(packets[2].dataChannel, 3);
  EXPECT_EQ(packets[2].payload, Bytes(32, 0x22));
  EXPECT_TRUE(packets[3].payload.empty());
  EXPECT_EQ(LinesEndingWith("remainPackageLength is 88 do next round").size(), 1u);
  EXPECT_EQ(LinesEndingWith("remainPackageLength is 60 do next round").size(), 1u);
}

struct HostileCase {
  const char* name;
  Bytes read;
  std::string logged;
};

Bytes WithLength(std::int32_t length, std::size_t total) {
  Bytes out = Packet(9, 0, 0);
  out.resize(total, 0x33);
  for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(length) >> (8 * i));
  return out;
}

Bytes BadCheck(std::size_t total) {
  Bytes out = Packet(9, 0, total - kTransferHeaderSize);
  out[0] = 0;
  return out;
}

// While ready: each read is dropped from the fault on, with a line, and the next read is parsed
// from its first byte again.
class UsbHostileReads : public UsbModuleTest,
                        public ::testing::WithParamInterface<std::tuple<Submodules, HostileCase>> {};

TEST_P(UsbHostileReads, DropTheRestOfTheReadAndKeepReading) {
  auto [channel, c] = GetParam();
  Make(channel);
  auto interface = Plug(7);
  Handshake(*interface);
  Feed(*interface, Join({Packet(5, 0, 4), c.read}));
  Feed(*interface, Packet(6, 0, 4));
  auto packets = m_owner.Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].dataType, 5);
  EXPECT_EQ(packets[1].dataType, 6);
  std::string expected = c.logged;
  if (channel == Submodules::UlmoDesk && expected.rfind("Transfer", 0) == 0) expected = "USB t" + expected.substr(1);
  EXPECT_EQ(Count(expected), 1u) << expected;
  EXPECT_TRUE(m_usb->IsReady());
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, UsbHostileReads,
    ::testing::Combine(
        ::testing::Values(Submodules::UlmoDesk, Submodules::UlmoHub),
        ::testing::Values(HostileCase{"ShortHeader", Bytes(20, 0xBC), "Transfer header is short, 20 bytes dropped"},
                          HostileCase{"NegativeLength", WithLength(-28, 60),
                                      "transfer data length is not valid -28, 32 bytes follow"},
                          HostileCase{"LengthPastTheRead", WithLength(100, 60),
                                      "transfer data length is not valid 100, 32 bytes follow"},
                          HostileCase{"LargestLength", WithLength(INT_MAX, 28),
                                      "transfer data length is not valid 2147483647, 0 bytes follow"},
                          HostileCase{"WrongCheckBytes", BadCheck(40), "Transfer header check byte is not valid"})),
    [](const auto& testInfo) {
      return std::string(std::get<0>(testInfo.param) == Submodules::UlmoDesk ? "Desk" : "Hub") +
             std::get<1>(testInfo.param).name;
    });

TEST_F(UsbModuleTest, HubDisconnectRecordEndsTheLinkEvenWithPacketsBehindIt) {
  Make(kHub);
  auto interface = Plug(7);
  Handshake(*interface);
  Feed(*interface, Join({Record(44), Packet(5, 0, 4)}));
  EXPECT_FALSE(m_usb->IsReady());
  EXPECT_TRUE(m_owner.Packets().empty());
  EXPECT_EQ(States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::NONE);
  EXPECT_EQ(Count("Received USB disconnect event"), 1u);
  // The channel was released, so the headset can come back on the same loop; code 4 ends it too.
  Handshake(*interface);
  Feed(*interface, Record(4));
  EXPECT_FALSE(m_usb->IsReady());
  // Length 20 is no disconnect record: it is taken as a transfer header and fails its check bytes.
  Handshake(*interface);
  Bytes notDisconnect = Record(44, kUsbControlMagic, 20);
  notDisconnect.resize(100);
  Feed(*interface, notDisconnect);
  EXPECT_TRUE(m_usb->IsReady());
  EXPECT_EQ(LinesEndingWith("Transfer header check byte is not valid, it should not happened 100").size(), 1u);
}

TEST_F(UsbModuleTest, RefusedClaimGetsNoReplyNoReportAndBoundedWarnings) {
  Make(kDesk);
  ASSERT_TRUE(m_tcp->Claim());
  auto interface = Plug(7);
  for (int i = 0; i < 30; ++i) interface->ScriptRead(Record(1));
  Settle(*interface);
  EXPECT_TRUE(interface->Writes().empty());
  EXPECT_FALSE(m_usb->IsReady());
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::TCP);
  EXPECT_EQ(Count("Connect request refused, the channel is held by another transport"), 10u);
  // Unplugging a headset that never owned the channel leaves the TCP link alone.
  m_host->Unplug(7);
  m_usb->SyncLifecycle();
  m_usb->SyncProcessing();
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::TCP);
  EXPECT_TRUE(States().empty());
  // A second later the headset's warnings are logged again, with the count of those left out.
  m_clock.Advance(std::chrono::seconds(1));
  interface = Plug(8);
  Feed(*interface, Record(1));
  EXPECT_EQ(Count("20 more warnings about received USB data were not logged"), 1u);
}

struct ReplyCase {
  const char* name;
  Submodules channel;
  std::uint32_t request;
  std::uint32_t reply;
};

class UsbReplyFirst : public UsbModuleTest, public ::testing::WithParamInterface<ReplyCase> {};

// The headset waits for the connect reply before it reads packets: while the reply is still on its
// way the link is not ready, the owner has not heard of it, and a packet queued for the new link
// (or a keep-alive) goes out only after the reply.
TEST_P(UsbReplyFirst, ReplyPrecedesTheOwnersReportPacketsAndKeepAlives) {
  const ReplyCase& c = GetParam();
  Make(c.channel);
  auto interface = Plug(7);
  interface->CloseWriteGate();
  interface->ScriptRead(Record(c.request));
  ASSERT_TRUE(interface->WaitForWriteAtGate());
  const std::uint8_t payload[3] = {1, 2, 3};
  m_channel->SendData(900, 0, 0, payload, sizeof payload);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m_usb->SyncProcessing();
  EXPECT_FALSE(m_usb->IsReady());
  EXPECT_TRUE(States().empty());
  EXPECT_EQ(interface->WriteCount(), 0u);  // the reply is still at the gate

  interface->OpenWriteGate();
  Settle(*interface);
  m_channel->DrainSendQueue();
  Tick();  // idle past the keep-alive interval
  auto writes = interface->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], Record(c.reply));
  EXPECT_EQ(DecodeTransferHeader(writes[1].data()).nDataType, 900);
  EXPECT_EQ(DecodeTransferHeader(writes[2].data()).nDataType, -1);  // the keep-alive
  EXPECT_EQ(States(), std::vector<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(Channels, UsbReplyFirst,
                         ::testing::Values(ReplyCase{"Desk", kDesk, 1, 2}, ReplyCase{"Hub", kHub, 41, 42}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A packet cut short by a time-out leaves the headset's reader mid-packet: the link is restarted
// rather than misframed. Failed writes of a stalled pipe are logged a few a second and counted.
TEST_F(UsbModuleTest, CutPacketRestartsTheLinkAndRepeatedWriteFailuresAreCounted) {
  Make(kHub);
  auto interface = Plug(7);
  Handshake(*interface);
  const std::vector<std::uint8_t> payload(100, 7);
  interface->ScriptWriteResult(kIOReturnTimeout, 10);
  m_channel->SendData(900, 0, 0, payload.data(), static_cast<std::int32_t>(payload.size()));
  m_channel->DrainSendQueue();
  m_usb->SyncLifecycle();
  m_usb->SyncProcessing();
  EXPECT_FALSE(m_usb->IsReady());
  EXPECT_EQ(States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(LinesEndingWith("Write to usb timed out after 10 of 128 bytes, the link is restarted").size(), 1u);
  // A time-out that sent nothing leaves the stream whole: no restart.
  interface->ScriptResult(kIOReturnTimeout);  // the restarted loop drains the empty pipe
  ASSERT_TRUE(interface->WaitIdle());
  Handshake(*interface);
  interface->ScriptWriteResult(kIOReturnTimeout, 0);
  m_channel->SendData(900, 0, 0, payload.data(), static_cast<std::int32_t>(payload.size()));
  m_channel->DrainSendQueue();
  m_usb->SyncLifecycle();
  EXPECT_TRUE(m_usb->IsReady());

  for (int i = 0; i < 20; ++i) interface->ScriptWriteResult(kIOReturnError);
  for (int i = 0; i < 20; ++i) m_channel->SendData(900, 0, 0, payload.data(), 1);
  m_channel->DrainSendQueue();
  EXPECT_EQ(Count("Write data to usb failed, error"), USBTransferModule::kWriteErrorBurst);
  // A second on, with the headset still talking, so the monitor's keep-alives (written before the
  // next error is scripted) neither take that error nor find the link silent.
  Tick(std::chrono::milliseconds(600));
  Feed(*interface, Packet(900, 0, 4));
  Tick(std::chrono::milliseconds(400));
  interface->ScriptWriteResult(kIOReturnError);
  m_channel->SendData(900, 0, 0, payload.data(), 1);
  m_channel->DrainSendQueue();
  EXPECT_EQ(Count("17 more failed writes to usb were not logged"), 1u);
  EXPECT_EQ(Count("Write data to usb failed, error"), USBTransferModule::kWriteErrorBurst + 1);
  EXPECT_TRUE(m_usb->IsReady());
}

}  // namespace
}  // namespace ulmo::testing
