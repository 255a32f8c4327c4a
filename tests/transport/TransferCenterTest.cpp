/*
 * Tests TransferCenter, which joins a TCP and a USB transfer module under one channel that at most
 * one of them owns at a time. The fixture builds the channel on two FakeTransferModule objects and
 * keeps raw pointers to them to drive claims, releases, link reports, deliveries and held writes.
 * It records the link-state, packet and connection-type callbacks under a mutex. Sends go through
 * a queue, so each test calls DrainSendQueue before it looks at what a transport wrote; LogCapture
 * supplies the log lines checked by their text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "tests/transport/LogCapture.h"
#include "transport/TransferCenter.h"
#include "transport/TransferHeader.h"
#include "transport/fake/FakeTransferModule.h"

namespace ulmo {
namespace {

using testing::LogCapture;

class TransferCenterTest : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    Make({});
  }
  // The pointers are taken before the unique_ptrs move into the channel; they stay usable only
  // while that channel holds the modules. An existing channel is stopped first, so that two
  // channels never run at once.
  void Make(SendQueueLimits limits) {
    if (m_channel) m_channel->Stop();
    auto tcp = std::make_unique<FakeTransferModule>(ConnectionTypes::TCP);
    auto usb = std::make_unique<FakeTransferModule>(ConnectionTypes::USB);
    m_tcp = tcp.get();
    m_usb = usb.get();
    m_channel = std::make_unique<TransferCenter>(Submodules::UlmoHub, "UlmoHubMac", std::move(tcp), std::move(usb),
                                                 limits);
    m_channel->SetConnectionTypeCallback([this](ConnectionTypes type) {
      std::lock_guard lock(m_mutex);
      m_typeChanges.push_back(type);
    });
  }
  void TearDown() override {
    m_channel->Stop();
    LogCapture::TearDown();
  }
  // StartConnection takes two callbacks: link state and packets. Each also reports the transport
  // it came from, which the tests compare against.
  void Start() {
    m_channel->StartConnection(
        [this](bool connected, ConnectionTypes via) {
          std::lock_guard lock(m_mutex);
          m_states.emplace_back(connected, via);
        },
        [this](std::int32_t type, std::int32_t channel, const std::uint8_t* data, std::int32_t length,
               ConnectionTypes via) {
          std::lock_guard lock(m_mutex);
          m_packets.push_back({type, channel, std::vector<std::uint8_t>(data, data + length), via});
        });
  }
  struct Packet {
    std::int32_t type;
    std::int32_t channel;
    std::vector<std::uint8_t> payload;
    ConnectionTypes via;
  };

  std::unique_ptr<TransferCenter> m_channel;
  FakeTransferModule* m_tcp = nullptr;
  FakeTransferModule* m_usb = nullptr;
  std::mutex m_mutex;
  std::vector<ConnectionTypes> m_typeChanges;
  std::vector<std::pair<bool, ConnectionTypes>> m_states;
  std::vector<Packet> m_packets;
};

// Each row starts from a free channel, claims it for owner if one is given, then makes one
// SetConnection(type, requester) call. The rows show that a claim succeeds only on a free channel
// and a release only for the owner or on a free channel. The callback fires only on success, and
// exactly one log line is written.
TEST_F(TransferCenterTest, SetConnectionClaimsAndReleases) {
  using CT = ConnectionTypes;
  struct Row {
    const char* what;
    CT owner;  // set up by a claim from that transport first
    CT type;
    CT requester;
    bool result;
    CT ownerAfter;
    bool callbackCalled;
    const char* logLine;
  };
  const Row rows[] = {
      {"claim a free channel", CT::NONE, CT::TCP, CT::TCP, true, CT::TCP, true, "Set connection as TCP"},
      {"claim while the other owns", CT::USB, CT::TCP, CT::TCP, false, CT::USB, false, "Current connection is USB"},
      {"claim again by the owner", CT::USB, CT::USB, CT::USB, false, CT::USB, false, "Current connection is USB"},
      {"release by the owner", CT::TCP, CT::NONE, CT::TCP, true, CT::NONE, true, "Reset connection to none"},
      {"release of a free channel", CT::NONE, CT::NONE, CT::USB, true, CT::NONE, true, "Reset connection to none"},
      {"release by a non-owner", CT::USB, CT::NONE, CT::TCP, false, CT::USB, false, "Current connection is USB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Releases as whatever the current owner is, so every row starts free; on a free channel that
    // is NONE, which the row releasing a free channel shows is accepted.
    m_channel->SetConnection(CT::NONE, m_channel->CurrentConnectionType());
    if (row.owner != CT::NONE) {
      ASSERT_TRUE(m_channel->SetConnection(row.owner, row.owner));
    }
    m_typeChanges.clear();
    m_log->Clear();

    EXPECT_EQ(m_channel->SetConnection(row.type, row.requester), row.result);
    EXPECT_EQ(m_channel->CurrentConnectionType(), row.ownerAfter);
    if (row.callbackCalled) {
      EXPECT_EQ(m_typeChanges, std::vector<CT>{row.type});
    } else {
      EXPECT_TRUE(m_typeChanges.empty());
    }
    auto lines = LinesEndingWith(row.logLine);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a starts-with check for the channel's name in brackets.
    EXPECT_EQ(lines[0].rfind("[UlmoHubMac ", 0), 0u) << lines[0];
  }
}

TEST_F(TransferCenterTest, StartConnectionArmsBothTransportsAndTagsCallbacksWithTheirTransport) {
  Start();
  EXPECT_EQ(m_usb->startCount, 1);
  EXPECT_EQ(m_tcp->startCount, 1);
  EXPECT_EQ(LinesEndingWith("Set find device notification").size(), 1u);

  EXPECT_TRUE(m_tcp->Claim());
  m_tcp->ReportLink(true);
  m_tcp->Deliver(-1, 3, {1, 2, 3});
  // USB cannot claim while TCP owns, yet its packet below still reaches the packet callback,
  // tagged USB.
  EXPECT_FALSE(m_usb->Claim());
  m_usb->Deliver(9, 0, {});
  EXPECT_FALSE(m_usb->Release()) << "the USB link never owned the channel";
  EXPECT_EQ(m_channel->CurrentConnectionType(), ConnectionTypes::TCP);
  m_tcp->ReportLink(false);
  EXPECT_TRUE(m_tcp->Release());

  std::lock_guard lock(m_mutex);
  EXPECT_EQ(m_states, (std::vector<std::pair<bool, ConnectionTypes>>{{true, ConnectionTypes::TCP},
                                                                     {false, ConnectionTypes::TCP}}));
  ASSERT_EQ(m_packets.size(), 2u);
  EXPECT_EQ(m_packets[0].type, -1);
  EXPECT_EQ(m_packets[0].channel, 3);
  EXPECT_EQ(m_packets[0].payload, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(m_packets[0].via, ConnectionTypes::TCP);
  EXPECT_EQ(m_packets[1].via, ConnectionTypes::USB);
  // Only the successful TCP claim and release change the type; the refused USB claim and release
  // add nothing.
  EXPECT_EQ(m_typeChanges, (std::vector<ConnectionTypes>{ConnectionTypes::TCP, ConnectionTypes::NONE}));
}

// Packets reach the owning transport whole, in order, header first; the caller's buffer is copied.
TEST_F(TransferCenterTest, SendDataWritesHeaderAndPayloadToTheOwningTransportInOrder) {
  Start();
  ASSERT_TRUE(m_usb->Claim());
  std::vector<std::uint8_t> payload(100);
  for (int i = 0; i < 100; ++i) payload[i] = static_cast<std::uint8_t>(i);
  m_channel->SendData(5, 0, 1, payload.data(), 100);
  payload.assign(100, 0xEE);  // the caller may reuse its bytes at once
  m_channel->SendData(6, -1, 2, nullptr, 0);
  m_channel->DrainSendQueue();

  auto sent = m_usb->Sent();
  ASSERT_EQ(sent.size(), 2u);
  // 100 payload bytes plus the 28-byte header give 128, and nTotalLen counts the header as well;
  // the empty packet is the header alone, 28 bytes.
  ASSERT_EQ(sent[0].size(), 128u);
  TRANSFER_HEADER_Cpps first = DecodeTransferHeader(sent[0].data());
  EXPECT_EQ(first.nTotalLen, 128);
  EXPECT_EQ(first.nDataType, 5);
  EXPECT_EQ(first.nDataLen, 100);
  // The payload still reads 0 to 99 after the caller overwrote its buffer, so SendData copied it
  // before returning.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(sent[0][28 + i], i);
  ASSERT_EQ(sent[1].size(), 28u);
  TRANSFER_HEADER_Cpps second = DecodeTransferHeader(sent[1].data());
  EXPECT_EQ(second.nDataPriority, -1);
  EXPECT_EQ(second.nDataChannel, 2);
  EXPECT_EQ(second.nTotalLen, 28);
  EXPECT_TRUE(m_tcp->Sent().empty());
}

// Packets that queue up behind a write leave together in the next one (one system call on a
// socket), in the order they were sent; a change of owner splits them.
TEST_F(TransferCenterTest, PacketsQueuedBehindAWriteLeaveTogetherInOrder) {
  Start();
  ASSERT_TRUE(m_tcp->Claim());
  // HoldSends makes the fake block inside its write. WaitForWrites(1) waits until the first packet
  // is in that write, so the next 50 pile up in the queue.
  m_tcp->HoldSends();
  std::uint8_t n = 0;
  m_channel->SendData(5, 0, 1, &n, 1);
  m_tcp->WaitForWrites(1);
  for (n = 1; n <= 50; ++n) m_channel->SendData(5, 0, 1, &n, 1);
  m_tcp->ReleaseSends();
  m_channel->DrainSendQueue();
  auto sent = m_tcp->Sent();
  ASSERT_EQ(sent.size(), 51u);
  // Each packet's single payload byte is its send index, so this checks the order across both
  // batches.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].at(kTransferHeaderSize), i);
  // The first write carried one packet and the second all 50 queued behind it.
  EXPECT_EQ(m_tcp->Batches(), (std::vector<std::size_t>{1, 50}));
  EXPECT_EQ(m_channel->SendQueuedBytes(), 0u);

  // Queued for TCP, then for USB after TCP let go: two runs, each to its own transport.
  m_tcp->HoldSends();
  m_channel->SendData(5, 0, 1, &n, 1);
  // The 51 earlier writes plus this one: packet 5 is now held inside TCP's write, and packet 6
  // stays queued for TCP.
  m_tcp->WaitForWrites(52);
  m_channel->SendData(6, 0, 1, &n, 1);
  ASSERT_TRUE(m_tcp->Release());
  ASSERT_TRUE(m_usb->Claim());
  m_channel->SendData(7, 0, 1, &n, 1);
  m_channel->SendData(8, 0, 1, &n, 1);
  m_tcp->ReleaseSends();
  m_channel->DrainSendQueue();
  ASSERT_EQ(m_usb->Sent().size(), 2u);
  EXPECT_EQ(DecodeTransferHeader(m_usb->Sent()[0].data()).nDataType, 7);
  // USB receives only packets 7 and 8, in one batch; packet 6, queued for TCP, never goes to USB.
  EXPECT_EQ(m_usb->Batches(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(m_channel->SendQueuedBytes(), 0u);
}

TEST_F(TransferCenterTest, DropsWithoutOwnerAreLoggedEveryTwoHundredAndTheCountRestartsAfterASend) {
  Start();
  std::uint8_t byte = 1;
  // With no owner, each of the 401 packets is dropped; the drop count is logged at 0, 200 and 400.
  for (int i = 0; i < 401; ++i) m_channel->SendData(1, 0, 0, &byte, 1);
  m_channel->DrainSendQueue();
  ASSERT_TRUE(m_tcp->Claim());
  m_channel->SendData(2, 0, 0, &byte, 1);
  m_channel->DrainSendQueue();
  ASSERT_EQ(m_tcp->Sent().size(), 1u);
  ASSERT_TRUE(m_tcp->Release());
  // The successful send above restarted the count, so this drop logs 0 again.
  m_channel->SendData(3, 0, 0, &byte, 1);
  m_channel->DrainSendQueue();

  std::vector<std::string> counts;
  for (auto& line : Lines()) {
    auto at = line.find("No connection type is specified yet, count ");
    // 43 is the length of the searched text, so substr keeps only the number after "count ".
    if (at != std::string::npos) counts.push_back(line.substr(at + 43));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"0", "200", "400", "0"}));
}

TEST_F(TransferCenterTest, SendDataRefusesImpossibleLengths) {
  Start();
  ASSERT_TRUE(m_tcp->Claim());
  // A negative length, a null buffer with a length of 5, and 2147483620, which with the 28 header
  // bytes makes 2147483648, one past INT32_MAX. Each is rejected with its own log line and nothing
  // is sent.
  m_channel->SendData(1, 0, 0, nullptr, -1);
  m_channel->SendData(1, 0, 0, nullptr, 5);
  m_channel->SendData(1, 0, 0, "x", 2147483620);
  m_channel->DrainSendQueue();
  EXPECT_TRUE(m_tcp->Sent().empty());
  EXPECT_EQ(Count("Send data rejected, invalid length"), 3u);
}

// A login answer queued for a client that left meanwhile must not reach the client that took its
// place, whichever transport that one came over. One packet is held inside the transport's write
// when the link changes (the transport refuses it), the next is still queued (the channel drops it).
TEST_F(TransferCenterTest, PacketQueuedForAnEndedLinkNeverReachesTheNextClient) {
  // Two rounds: the next client comes over TCP, then over USB; TCP always serves the first client.
  Start();
  for (FakeTransferModule* next : {m_tcp, m_usb}) {
    SCOPED_TRACE(ConnectionTypeName(next->Type()));
    ASSERT_TRUE(m_tcp->Claim());
    LinkId first = m_channel->CurrentLink();
    m_tcp->HoldSends();
    m_channel->SendData(1, 0, 0, "in the write", 12);
    // TCP's write count runs across rounds. In the first round the held packet is write 1 and the
    // next client's packet is write 2, so the second round waits for write 3.
    m_tcp->WaitForWrites(next == m_tcp ? 1 : 3);
    m_channel->SendData(1002, 0, 0, "{\"Key\":\"secret\"}", 16);
    ASSERT_TRUE(m_tcp->Release());
    ASSERT_TRUE(next->Claim());
    // A new claim gives a new link id even on the same transport, which is how stale packets are
    // told apart.
    EXPECT_NE(m_channel->CurrentLink(), first);
    m_tcp->ReleaseSends();
    m_channel->SendData(9, 0, 0, "for the next", 12);
    m_channel->DrainSendQueue();

    auto sent = next->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(DecodeTransferHeader(sent[0].data()).nDataType, 9);
    ASSERT_TRUE(next->Release());
  }
  // The TCP fake refused the held packet in both rounds, and the channel dropped the queued packet
  // in both, logging once per round.
  EXPECT_EQ(m_tcp->Refused(), 2);
  EXPECT_EQ(Count("Drop packets queued for a link that has ended"), 2u);
}

// Behind a stalled write the queue holds at most its limit; past the mark the channel says it is
// congested, so a video sender can skip frames; a dropped packet is logged once per episode.
TEST_F(TransferCenterTest, SendQueueIsBoundedInBytesAndReportsCongestion) {
  // A queue limit of 64 KiB and a congestion mark of 16 KiB.
  Make({64 * 1024, 16 * 1024});
  Start();
  FakeTransferModule* transport = m_tcp;
  TransferCenter& channel = *m_channel;
  ASSERT_TRUE(transport->Claim());
  transport->HoldSends();

  std::vector<std::uint8_t> frame(1000, 1);
  // 1028 bytes per packet, so 64 * 1024 / 1028 gives 63 accepted: 63 packets take 64764 bytes, and
  // a 64th would need 65792.
  std::size_t packet = frame.size() + kTransferHeaderSize;
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    std::size_t before = channel.SendQueuedBytes();
    channel.SendData(5, 0, 1, frame.data(), static_cast<std::int32_t>(frame.size()));
    // A packet counts as accepted when the queued byte count grew because of it.
    accepted += channel.SendQueuedBytes() > before;
    // Congestion must hold exactly while more than 16 KiB are queued.
    EXPECT_EQ(channel.IsSendCongested(), channel.SendQueuedBytes() > 16 * 1024);
  }
  EXPECT_EQ(accepted, static_cast<int>(64 * 1024 / packet));
  EXPECT_LE(channel.SendQueuedPeak(), 64u * 1024u);
  EXPECT_TRUE(channel.IsSendCongested());

  transport->ReleaseSends();
  channel.DrainSendQueue();
  EXPECT_EQ(channel.SendQueuedBytes(), 0u);
  EXPECT_FALSE(channel.IsSendCongested());
  EXPECT_EQ(transport->Sent().size(), static_cast<std::size_t>(accepted));
  // The 137 packets refused in this episode produce a single log line.
  EXPECT_EQ(Count("Send queue full at "), 1u);

  // Any single packet fits an empty queue, however large.
  std::vector<std::uint8_t> big(200 * 1024, 2);
  // 200 KiB is over the 64 KiB limit, yet it goes out because the queue is empty.
  channel.SendData(5, 0, 1, big.data(), static_cast<std::int32_t>(big.size()));
  channel.DrainSendQueue();
  EXPECT_EQ(transport->Sent().size(), static_cast<std::size_t>(accepted + 1));
}

TEST(TransferCenterQueues, SendQueueIsNamedAfterTheChannel) {
  for (const auto& parameters : {kHubChannel, kDeskChannel}) {
    TransferCenter channel(parameters.submodule, parameters.name,
                           std::make_unique<FakeTransferModule>(ConnectionTypes::TCP),
                           std::make_unique<FakeTransferModule>(ConnectionTypes::USB));
    // The label is a fixed prefix followed by the channel's name, for both the hub and the desk
    // parameters.
    EXPECT_EQ(channel.SendQueueLabel(), std::string("com.ulmohub.senddataqueue") + parameters.name);
  }
}

}  // namespace
}  // namespace ulmo
