// The hub server on a real hub channel over loopback TCP, driven by the scripted headset.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace ulmo::test
