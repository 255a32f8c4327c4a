// The hub server on a real hub channel over loopback TCP, driven by the scripted headset.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "tests/hub_server/HubLoopbackFixture.h"
#include "tests/support/Squatters.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using ulmo::testing::HeadsetPacket;
using ulmo::testing::ScriptedHeadset;

using HubLoopbackTest = HubLoopbackFixture;

// What the headset receives once the user presses Pair: the types of the next four packets, and
// the login answer among them.
struct LoginBurst {
  std::vector<std::int32_t> types;
  std::optional<HeadsetPacket> login;
};
LoginBurst PressPair(SettingsStore& store, ScriptedHeadset& headset, const std::string& index) {
  store.Set("AllowPairingIndex", index);
  LoginBurst burst;
  for (int i = 0; i < 4; ++i) {
    auto packet = headset.Next(3s);
    if (!packet) break;
    burst.types.push_back(packet->dataType);
    if (packet->dataType == hubtype::kLoginResponse) burst.login = packet;
  }
  return burst;
}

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

  LoginBurst burst = PressPair(*store, headset, "2468");
  EXPECT_EQ(burst.types, (std::vector<std::int32_t>{1, 3, 9, 15}));
  ASSERT_TRUE(burst.login);
  auto loginJson = nlohmann::json::parse(burst.login->Text());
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
// them reconnecting in turn, or one trickling a login a byte at a time. The headset, whose first
// packet is its login with the pairing key, is in within a few seconds in every case and is not
// displaced once in.
TEST_F(HubLoopbackTest, StrangersThatDoNotLogInKeepTheHeadsetOutOnlyBriefly) {
  const std::uint16_t port = channel->TcpPort();
  for (const auto& row : ulmo::testing::SquatterRows()) {
    SCOPED_TRACE(row.name);
    std::optional<ulmo::testing::Squatters> strangers(std::in_place, port, row.kind);
    ASSERT_TRUE(WaitUntil([&] { return store->Integer("ClientConnectType") == 2; }));
    std::this_thread::sleep_for(200ms);

    ScriptedHeadset real;
    const double seconds = ulmo::testing::SecondsUntilKeyedLoginIsIn(real, port, "SN-1", kPairingKey, 20s);
    std::printf("[ squatter ] %s: the headset is in after %.2f s\n", row.name, seconds);
    EXPECT_GE(seconds, 0.0);
    EXPECT_LT(seconds, 6.0);
    // Once in, the strangers that keep coming do not displace it.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(real.IsConnected());
    EXPECT_TRUE(server->IsLoggedIn());

    strangers.reset();
    real.Close();
    ASSERT_TRUE(WaitUntil([&] { return !server->IsLoggedIn() && store->Integer("ClientConnectType") == 0; }, 5s));
  }
}

// A headset waits for the user to press Pair while other connections come: a port probe that
// connects and closes, a client that says nothing, one that sends bytes that are not a packet, a
// second headset asking to pair, and the paired headset logging in with its key. Only the last two
// show themselves headsets and take the waiting one's place; the others are closed and leave the
// pairing as it was, so Pair still logs the first headset in, with exactly one login burst.
TEST_F(HubLoopbackTest, APairingInProgressYieldsOnlyToAnotherHeadset) {
  enum class Comer { Probe, Silent, Garbage, SecondPairer, PairedHeadset };
  struct Row {
    const char* name;
    Comer comer;
  };
  const std::vector<Row> rows = {{"connect-and-close probe", Comer::Probe},
                                 {"silent client", Comer::Silent},
                                 {"client sending garbage", Comer::Garbage},
                                 {"a second headset's pairing request", Comer::SecondPairer},
                                 {"the paired headset's keyed login", Comer::PairedHeadset}};
  const std::uint16_t port = channel->TcpPort();
  auto loginKey = [](const HeadsetPacket& packet) {
    auto json = nlohmann::json::parse(packet.Text());
    return json["LoginResult"] == 0 ? json.value("Key", std::string("?")) : std::string();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectHeadset();
    headset.Send(hubtype::kPairingIndexRequest, 0, R"({"SN":"SN-1","PairingIndex":"2468","Key":"PIDX1"})");
    auto asked = headset.Expect(hubtype::kCommandResponse, 3s);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Text(), R"({"CmdKey":"PIDX1","ErrorCode":0,"Message":"Success"})");
    ASSERT_TRUE(WaitUntil([&] { return store->String("PairingIndex") == "2468"; }));
    // Longer than a fresh holder is protected, so only the rule itself keeps the pairing.
    std::this_thread::sleep_for(700ms);

    ScriptedHeadset comer;
    ASSERT_TRUE(comer.Connect(port));
    switch (row.comer) {
      case Comer::Probe: comer.Close(); break;
      case Comer::Silent: break;
      case Comer::Garbage: {
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        comer.SendRaw(request.data(), request.size());
        break;
      }
      case Comer::SecondPairer:
        comer.Send(hubtype::kPairingIndexRequest, 0, R"({"SN":"SN-2","PairingIndex":"1357","Key":"PIDX2"})");
        break;
      case Comer::PairedHeadset:
        comer.Send(hubtype::kLoginRequest, 0, std::string(R"({"SN":"SN-3","Key":")") + kPairingKey + R"("})");
        break;
    }

    if (row.comer == Comer::SecondPairer || row.comer == Comer::PairedHeadset) {
      EXPECT_TRUE(headset.WaitClosed(5s)) << "the waiting headset was not displaced";
      if (row.comer == Comer::SecondPairer) {
        auto answer = comer.Expect(hubtype::kCommandResponse, 5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Text(), R"({"CmdKey":"PIDX2","ErrorCode":0,"Message":"Success"})");
        ASSERT_TRUE(WaitUntil([&] { return store->String("PairingIndex") == "1357"; }));
        store->Set("AllowPairingIndex", "1357");
      }
      auto login = comer.Expect(hubtype::kLoginResponse, 5s);
      ASSERT_TRUE(login);
      EXPECT_EQ(loginKey(*login), kPairingKey);
      EXPECT_TRUE(server->IsLoggedIn());
      if (row.comer == Comer::PairedHeadset) {
        EXPECT_EQ(store->String("PairingIndex"), "");
      }
    } else {
      if (row.comer != Comer::Probe) {
        EXPECT_TRUE(comer.WaitClosed(4s)) << "the newcomer was kept open";
      }
      // Past the newcomer's deadline: whatever it did is over.
      std::this_thread::sleep_for(row.comer == Comer::Probe ? 1000ms : 300ms);
      EXPECT_TRUE(headset.IsConnected());
      EXPECT_EQ(store->String("PairingIndex"), "2468");
      EXPECT_FALSE(server->IsLoggedIn());
      LoginBurst burst = PressPair(*store, headset, "2468");
      EXPECT_EQ(burst.types, (std::vector<std::int32_t>{1, 3, 9, 15}));
      ASSERT_TRUE(burst.login);
      EXPECT_EQ(loginKey(*burst.login), kPairingKey);
      // The same press again (or a repeated request) gives no second burst.
      store->Set("AllowPairingIndex", "2468");
      headset.Send(hubtype::kPairingIndexRequest, 0, R"({"SN":"SN-1","PairingIndex":"2468","Key":"PIDX3"})");
      EXPECT_FALSE(headset.Expect(hubtype::kLoginResponse, 500ms));
      EXPECT_FALSE(headset.Expect(hubtype::kCommandResponse, 10ms));
      EXPECT_EQ(store->String("PairingIndex"), "");
    }
    comer.Close();
    headset.Close();
    ASSERT_TRUE(WaitUntil([&] { return !server->IsLoggedIn() && store->Integer("ClientConnectType") == 0; }, 5s));
  }
}

}  // namespace
}  // namespace ulmo::test
