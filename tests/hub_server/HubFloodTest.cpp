// Floods the hub channel over loopback TCP from a peer that never logs in, the way a hostile host
// on the network could, and bounds what it costs: heap at its peak and afterwards, and the log
// history. This binary counts every allocation through its own operator new.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include "foundation/log/RollingFileLogger.h"
#include "tests/hub_server/CountedAllocations.h"
#include "tests/hub_server/HubLoopbackFixture.h"
#include "transport/TransferHeader.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;

// What a flood may cost at its peak: the bounded log queues, the transport's bounded receive queue
// and a receive buffer, with room to spare; a flood that were kept would cost hundreds of MB.
constexpr std::int64_t kPeakBound = 24 * 1024 * 1024;
// What may stay once the flooding link is gone and the log has caught up.
constexpr std::int64_t kKeptBound = 1024 * 1024;

std::vector<std::uint8_t> Packet(std::int32_t type, std::string_view payload) {
  std::vector<std::uint8_t> bytes(kTransferHeaderSize + payload.size());
  EncodeTransferHeader(MakeTransferHeader(type, 0, 0, static_cast<std::int32_t>(payload.size())), bytes.data());
  std::copy(payload.begin(), payload.end(), bytes.begin() + kTransferHeaderSize);
  return bytes;
}

class HubFloodTest : public HubLoopbackFixture {
 protected:
  void SetUp() override {
    HubLoopbackFixture::SetUp();
    // The real file loggers, on a private folder: the fixture's memory logger would keep every line.
    LogRouter::Shared().RemoveAllLoggers();
    SetupLoggerIn(logs.Path(), "com.test.hub");
    LogRouter::Shared().Flush();
  }
  void TearDown() override {
    HubLoopbackFixture::TearDown();
  }
  // Time stands still for the server, so its login deadline cannot cut a flood short on a slow machine.
  void Customize(HubServerDependencies& deps) override { deps.clock = &clock; }
  std::string HubLogText() {
    LogRouter::Shared().Flush();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(logs.Path() / "HubLog")) {
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  std::size_t HubLogFiles() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(logs.Path() / "HubLog")) ++n;
    return n;
  }

  TempFolder logs;
  ManualClock clock;
};

TEST_F(HubFloodTest, APeerThatNeverLogsInCostsBoundedMemoryAndKeepsTheLogHistory) {
  const std::string banner = "================== Hub Start running ==================";
  ASSERT_NE(HubLogText().find(banner), std::string::npos);

  struct Flood {
    const char* name;
    std::vector<std::uint8_t> unit;  // sent `repeats` times
    std::size_t repeats;
  };
  std::vector<std::uint8_t> bigLogin = Packet(hubtype::kLoginRequest, "");
  const std::int32_t bigLength = 64 * 1024 * 1024;
  EncodeTransferHeader(MakeTransferHeader(hubtype::kLoginRequest, 0, 0, bigLength), bigLogin.data());
  std::vector<Flood> floods = {
      {"1 M packets of an unknown type", Packet(77, ""), 1000000},
      {"1 M keyless logins", Packet(hubtype::kLoginRequest, "{}"), 1000000},
      {"one 64 MiB login", bigLogin, 1},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    // Sent in chunks of whole packets, so the test itself holds little.
    std::vector<std::uint8_t> chunk;
    std::size_t perChunk = std::max<std::size_t>(1, (64 * 1024) / flood.unit.size());
    for (std::size_t i = 0; i < perChunk; ++i) chunk.insert(chunk.end(), flood.unit.begin(), flood.unit.end());
    std::vector<std::uint8_t> zeros(flood.repeats == 1 ? 1024 * 1024 : 0);

    ConnectHeadset();
    std::int64_t before = g_live.load();
    g_peak = before;
    for (std::size_t sent = 0; sent < flood.repeats; sent += perChunk) {
      std::size_t n = std::min(perChunk, flood.repeats - sent);
      ASSERT_TRUE(headset.SendRaw(chunk.data(), n * flood.unit.size()));
    }
    for (std::int32_t sent = 0; sent < bigLength && !zeros.empty(); sent += static_cast<std::int32_t>(zeros.size())) {
      ASSERT_TRUE(headset.SendRaw(zeros));
    }
    headset.Close();
    ASSERT_TRUE(WaitUntil([&] { return store->Integer("ClientConnectType") == 0; }, 120s));
    LogRouter::Shared().Flush();
    EXPECT_LT(g_peak.load() - before, kPeakBound) << "peak heap above the start of the flood";
    EXPECT_LT(g_live.load() - before, kKeptBound) << "heap kept after the flood";

    // The headset logs in right after.
    ConnectHeadset();
    headset.Send(hubtype::kLoginRequest, 0, std::string(R"({"SN":"SN-1","Key":")") + kPairingKey + "\"}");
    auto answer = headset.Expect(hubtype::kLoginResponse, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(nlohmann::json::parse(answer->Text())["LoginResult"], 0);
    headset.Close();
    ASSERT_TRUE(WaitUntil([&] { return store->Integer("ClientConnectType") == 0; }, 10s));
  }
  // The first lines of the day are still there, in the first file, which was never rolled away.
  std::string text = HubLogText();
  EXPECT_NE(text.find(banner), std::string::npos);
  EXPECT_EQ(HubLogFiles(), 1u);
  EXPECT_LT(text.size(), 1024u * 1024u);
  EXPECT_NE(text.find("Held back "), std::string::npos) << "the repeats are counted, not lost";
}

TEST_F(HubFloodTest, APeerReconnectingWithoutLoginWritesBoundedLinesAndKeepsTheLogHistory) {
  const std::string banner = "================== Hub Start running ==================";
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  const auto before = lines(HubLogText());

  // Each connection, a keyless login and a reset, made every layer write a score of lines.
  const std::vector<std::uint8_t> keyless = Packet(hubtype::kLoginRequest, "{}");
  constexpr int kConnections = 20000;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + 20s;
  int made = 0;
  bool renamed = false;
  while (made < kConnections && std::chrono::steady_clock::now() < end) {
    if (ulmo::testing::ScriptedHeadset::ConnectSendAndReset(channel->TcpPort(), keyless)) ++made;
    // Another part of the hub speaks while the flood goes on: its line is written as ever.
    if (!renamed && made >= 1000) {
      renamed = true;
      settings->WriteString("ServerName", "Renamed during the flood");
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GT(made, 1000) << "too few connections to tell";

  // The headset logs in right after, from the same address, and its lines are written from then on.
  ASSERT_TRUE(headset.Connect(channel->TcpPort()));
  headset.Send(hubtype::kLoginRequest, 0, std::string(R"({"SN":"SN-1","Key":")") + kPairingKey + "\"}");
  auto answer = headset.Expect(hubtype::kLoginResponse, 60s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(answer->Text())["LoginResult"], 0);
  headset.Send(hubtype::kServerSettingsRequest, 0, "{}");
  EXPECT_TRUE(headset.Expect(hubtype::kServerSettings, 10s));
  headset.Close();
  ASSERT_TRUE(WaitUntil([&] { return store->Integer("ClientConnectType") == 0; }, 10s));

  std::string text = HubLogText();
  const auto written = lines(text) - before;
  std::printf("%d reconnects in %.1f s wrote %ld hub log lines\n", made, seconds, static_cast<long>(written));
  EXPECT_NE(text.find(banner), std::string::npos) << "the first lines of the day are kept";
  EXPECT_EQ(HubLogFiles(), 1u);
  EXPECT_LT(written, std::min(1000, made / 10)) << "far fewer lines than connections";
  EXPECT_NE(text.find("Server name is changed: Renamed during the flood"), std::string::npos)
      << "a line of another part of the hub, written during the flood";
  EXPECT_NE(text.find("Process server settings"), std::string::npos) << "the logged-in headset's lines";

  // What was held back is counted once, at the latest when the channel stops.
  server.reset();
  text = HubLogText();
  const std::string count = "more lines \"connections from 127.0.0.1 before login\"";
  const auto first = text.find(count);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(count, first + 1), std::string::npos);
}

}  // namespace
}  // namespace ulmo::test
