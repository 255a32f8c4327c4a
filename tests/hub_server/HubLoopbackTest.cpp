// The hub server on a real hub channel over loopback TCP, driven by the scripted headset.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/hub_server/HubLoopbackFixture.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using ulmo::testing::HeadsetPacket;
using ulmo::testing::ScriptedHeadset;

using HubLoopbackTest = HubLoopbackFixture;

TEST_F(HubLoopbackTest, PairByConfirmationThenLogInWithTheKey) {
  auto discovered = ScriptedHeadset::DiscoverServer(channel->UdpPort());
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->serverName, "test-host");
  ConnectHeadset();

  headset.Send(hubtype::kLoginRequest, 0, R"({"SN":"SN-1","DeviceName":"Headset","DeviceType":"HMD"})");
  auto answer = headset.Expect(hubtype::kLoginResponse, 3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Text(), R"({"LoginResult":1, "Message":"Pair required."})");

  headset.Send(hubtype::kPairingIndexRequest, 0, R"({"SN":"SN-1","PairingIndex":"2468","Key":"PIDX000001"})");
  auto reply = headset.Expect(hubtype::kCommandResponse, 3s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Text(), R"({"CmdKey":"PIDX000001","ErrorCode":0,"Message":"Success"})");
  EXPECT_EQ(store->String("PairingIndex"), "2468");

  // The pairing window's Pair button with another index does nothing.
  store->Set("AllowPairingIndex", "1357");
  EXPECT_FALSE(headset.Next(300ms));
  EXPECT_FALSE(server->IsLoggedIn());

  store->Set("AllowPairingIndex", "2468");
  std::vector<std::int32_t> types;
  std::optional<HeadsetPacket> login;
  for (int i = 0; i < 4; ++i) {
    auto packet = headset.Next(3s);
    ASSERT_TRUE(packet);
    types.push_back(packet->dataType);
    if (packet->dataType == hubtype::kLoginResponse) login = packet;
  }
  EXPECT_EQ(types, (std::vector<std::int32_t>{1, 3, 9, 15}));
  ASSERT_TRUE(login);
  auto loginJson = nlohmann::json::parse(login->Text());
  EXPECT_EQ(loginJson["LoginResult"], 0);
  EXPECT_EQ(loginJson["Key"], kPairingKey);
  EXPECT_EQ(server->LoggedInPeerAddress(), "127.0.0.1");
  EXPECT_EQ(server->LoginTransport(), ConnectionTypes::TCP);

  // The headset comes back later with the key it was given.
  headset.Close();
  ASSERT_TRUE(WaitUntil([&] { return !server->IsLoggedIn() && store->Integer("ClientConnectType") == 0; }));
  ConnectHeadset();
  headset.Send(hubtype::kLoginRequest, 0,
               R"({"SN":"SN-1","Key":")" + loginJson["Key"].get<std::string>() + R"(","ProtocolVersion":2})");
  auto again = headset.Expect(hubtype::kLoginResponse, 3s);
  ASSERT_TRUE(again);
  EXPECT_EQ(nlohmann::json::parse(again->Text())["LoginResult"], 0);
  auto loginRecord = headset.Expect(hubtype::kServiceStatus, 3s);
  ASSERT_TRUE(loginRecord);
  EXPECT_EQ(loginRecord->payload, std::vector<std::uint8_t>(12, 0));
  EXPECT_TRUE(headset.Expect(hubtype::kApkVersionQuery, 3s));
  EXPECT_EQ(store->Integer("ProtocolVersion"), 2);

  // Logged in, the services answer.
  headset.Send(hubtype::kTargetServiceJson, 0, R"({"TargetService":3,"CmdKey":"TS01"})");
  auto selected = headset.Expect(hubtype::kTargetServiceResponse, 3s);
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->Text(), R"({"CmdKey":"TS01","Result":0,"Message":"Successed"})");
  auto record = headset.Expect(hubtype::kServiceStatus, 3s);
  ASSERT_TRUE(record);
  auto expected = ServiceStatusRecord(3, 13655, 13650);
  EXPECT_EQ(record->payload, std::vector<std::uint8_t>(expected.begin(), expected.end()));

  // Nothing the real channel and the hub logged on the way carries the pairing key.
  headset.Close();
  ASSERT_TRUE(WaitUntil([&] { return !server->IsLoggedIn(); }));
  for (const auto& line : log->Lines()) EXPECT_EQ(line.find(kPairingKey), std::string::npos) << line;
}

// A logged-in headset floods requests that are answered through the channel while the server goes
// away: the channel stops before the server lets go of it, so no packet in hand calls through a
// cleared channel.
TEST_F(HubLoopbackTest, DestroyedWhileAFloodIsAnswered) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      headset.Close();
      MakeServer();
    }
    ConnectHeadset();
    headset.Send(hubtype::kLoginRequest, 0, std::string(R"({"SN":"S","Key":")") + kPairingKey + "\"}");
    ASSERT_TRUE(WaitUntil([&] { return server->IsLoggedIn(); }));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      while (!stop && headset.Send(hubtype::kServerSettingsRequest, 0, "")) {
        headset.Send(hubtype::kClientStatus, 0, R"({"DeviceName":"D","Battery":50})");
      }
    });
    ASSERT_TRUE(headset.Expect(hubtype::kServerSettings, 3s));
    std::this_thread::sleep_for(50ms);
    server.reset();
    stop = true;
    flood.join();
  }
}

// Strangers on the network connect and do not log in: silently, after asking for pairing, six of
// them reconnecting in turn, or one trickling a login a byte at a time. The headset, which logs in
// with the pairing key as soon as it is served, is in within a few seconds in every case and is
// not displaced once in.
TEST_F(HubLoopbackTest, StrangersThatDoNotLogInKeepTheHeadsetOutOnlyBriefly) {
  enum class Squatter { Silent, PairingThenSilent, RotatingSix, SlowSender };
  struct Row {
    const char* name;
    Squatter kind;
  };
  const std::vector<Row> rows = {{"silent", Squatter::Silent},
                                 {"pairing request then silent", Squatter::PairingThenSilent},
                                 {"rotating x6", Squatter::RotatingSix},
                                 {"slow sender", Squatter::SlowSender}};
  const std::uint16_t port = channel->TcpPort();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<bool> stop{false};
    auto squat = [&, kind = row.kind] {
      ScriptedHeadset stranger;
      do {
        if (!stranger.Connect(port)) break;
        if (kind == Squatter::PairingThenSilent) {
          stranger.Send(hubtype::kPairingIndexRequest, 0, R"({"SN":"X","PairingIndex":"1111"})");
        }
        auto login = ScriptedHeadset::EncodePacket(hubtype::kLoginRequest, 0, "{}", 2);
        for (std::size_t at = 0; !stop && stranger.IsConnected(); std::this_thread::sleep_for(50ms)) {
          if (kind == Squatter::SlowSender && at < login.size()) stranger.SendRaw(&login[at++], 1);
        }
      } while (kind == Squatter::RotatingSix && !stop);
    };
    std::vector<std::thread> strangers;
    for (int i = 0; i < (row.kind == Squatter::RotatingSix ? 6 : 1); ++i) strangers.emplace_back(squat);
    ASSERT_TRUE(WaitUntil([&] { return store->Integer("ClientConnectType") == 2; }));
    std::this_thread::sleep_for(200ms);

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 20s;
    bool in = false;
    ScriptedHeadset real;
    while (!in && std::chrono::steady_clock::now() < deadline) {
      if (!real.Connect(port)) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      real.Send(hubtype::kLoginRequest, 0, std::string(R"({"SN":"SN-1","Key":")") + kPairingKey + R"("})");
      while (!in && real.IsConnected() && std::chrono::steady_clock::now() < deadline) {
        auto answer = real.Expect(hubtype::kLoginResponse, 100ms);
        in = answer && nlohmann::json::parse(answer->Text())["LoginResult"] == 0;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ squatter ] %s: the headset is in after %.2f s\n", row.name, seconds);
    EXPECT_TRUE(in);
    EXPECT_LT(seconds, 6.0);
    // Once in, the strangers that keep coming do not displace it.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(real.IsConnected());
    EXPECT_TRUE(server->IsLoggedIn());

    stop = true;
    for (auto& stranger : strangers) stranger.join();
    real.Close();
    ASSERT_TRUE(WaitUntil([&] { return !server->IsLoggedIn() && store->Integer("ClientConnectType") == 0; }, 5s));
  }
}

}  // namespace
}  // namespace ulmo::test
