#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/hub_server/HubFixture.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;

class HubConcurrencyTest : public HubFixture {};

// The USB module reads the server name on its own thread while the status window renames the
// computer: every read is one of the written names, whole.
TEST_F(HubConcurrencyTest, ServerNameIsReadWholeWhileItChanges) {
  Start();
  const std::string a(300, 'a');
  const std::string b(300, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto name = config.String(kHubConfigServerName).value_or("");
      if (name != a && name != b && name != "test-host") ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) store->Set("ServerName", i % 2 ? a : b);
  while (reads < 100) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

// Both transports' queues, the main thread's Pair button, the desk host's session questions and a
// held login run at once.
TEST_F(HubConcurrencyTest, QueuesPairButtonAndSessionReadersTogether) {
  Start();
  std::atomic<bool> stop{false};
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");

  std::thread tcpQueue([&] {
    for (int i = 0; i < 100; ++i) {
      Receive(101, i % 3 ? "{}" : R"({"Key":"x"})", ConnectionTypes::TCP);
      Receive(102, R"({"SN":"S","PairingIndex":"1","Key":"K"})", ConnectionTypes::TCP);
      Receive(109, R"({"DeviceName":"D"})", ConnectionTypes::TCP);
      Receive(103, "", ConnectionTypes::TCP);
    }
  });
  std::thread usbQueue([&] {
    for (int i = 0; i < 100; ++i) {
      server->OnConnectionStateChanged(i % 2 == 0, ConnectionTypes::USB);
      Receive(107, "\x03\x00\x00\x00", ConnectionTypes::USB);
    }
  });
  std::thread mainThread([&] {
    for (int i = 0; i < 100; ++i) {
      store->Set("AllowPairingIndex", "1");
      store->Set("AllowPairingIndex", "");
      server->SendWebRtcCommand("Start");
      server->SetWebRtcCallback([](const nlohmann::json&) {});
    }
  });
  // The desk host must only ever see the TCP client's login: USB reports come from a transport
  // that does not hold the channel.
  std::atomic<int> strangeAnswers{0};
  std::thread deskHost([&] {
    while (!stop) {
      (void)server->IsLoggedIn();
      ConnectionTypes via = server->LoginTransport();
      std::string peer = server->LoggedInPeerAddress();
      if (via == ConnectionTypes::USB || (!peer.empty() && peer != "10.0.0.5")) ++strangeAnswers;
    }
  });
  std::thread clockThread([&] {
    for (int i = 0; i < 50; ++i) {
      clock.Advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  tcpQueue.join();
  usbQueue.join();
  mainThread.join();
  clockThread.join();
  stop = true;
  deskHost.join();
  server->WaitForHeldLoginsForTesting();
  // Whatever the storm left, the headset can still pair and log in on its link.
  if (!server->IsLoggedIn()) {
    Receive(102, R"({"SN":"S","PairingIndex":"7"})", ConnectionTypes::TCP);
    store->Set("AllowPairingIndex", "7");
  }
  EXPECT_EQ(strangeAnswers.load(), 0);
  EXPECT_TRUE(server->IsLoggedIn());
  EXPECT_EQ(server->LoginTransport(), ConnectionTypes::TCP);
  EXPECT_EQ(server->LoggedInPeerAddress(), "10.0.0.5");
  // One link, one login: exactly one success went out, and nothing (a late "Pair required.")
  // after it, which would leave the headset waiting for a login the hub already counts.
  std::vector<std::string> answers = SentTexts(hubtype::kLoginResponse);
  auto success = [](const std::string& text) { return text != kPairRequiredJson; };
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), success), 1);
  ASSERT_FALSE(answers.empty());
  EXPECT_TRUE(success(answers.back()));
  // Every pairing request was answered before the login, never after it: the headset that is in
  // has nothing left to pair.
  bool in = false;
  for (const auto& sent : channel->SentSoFar()) {
    in = in || (sent.dataType == hubtype::kLoginResponse && success(Text(sent)));
    EXPECT_FALSE(in && sent.dataType == hubtype::kCommandResponse) << Text(sent);
  }
}

}  // namespace
}  // namespace ulmo::test
