// The hub server as an attacker on the local network or a failing desktop service meets it: key
// guessing across reconnects, keyless-login floods, clients that hold the channel by saying nothing,
// a credential store that does not answer at start, and members the headset asks to store.
#include "tests/hub_server/HubFixture.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPairRequired = R"({"LoginResult":1, "Message":"Pair required."})";

std::string KeyRequest(const std::string& key) { return R"({"SN":"SN1","DeviceName":"Quest","Key":")" + key + R"("})"; }

class HubHardeningTest : public HubFixture {
 protected:
  std::size_t Answers() { return SentTexts(hubtype::kLoginResponse).size(); }
  // The TCP clients closed so far, once the clock has moved on and the work that became due has run.
  int ClosedAfter(Duration step) {
    clock.Advance(step);
    server->WaitForHeldLoginsForTesting();
    return channel->closeTcpClientCount;
  }
  std::size_t LinesContaining(const std::string& fragment) {
    std::size_t n = 0;
    for (const auto& line : log->Lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }
};

// A guesser that reconnects for every attempt starts each connection with a fresh failure count.
// Even offering the very one-time key the hub just made never logs it in.
TEST_F(HubHardeningTest, OneTimeKeyNeverLogsInAcrossReconnects) {
  Start();
  for (int attempt = 0; attempt < 50; ++attempt) {
    channel->Connect(ConnectionTypes::TCP, "10.9.9.9");
    Receive(101, "{}", ConnectionTypes::TCP);
    std::string oneTimeKey = server->DynamicKeyForTesting();
    ASSERT_FALSE(oneTimeKey.empty());
    clock.Advance(1s);
    Receive(101, KeyRequest(oneTimeKey), ConnectionTypes::TCP);
    server->WaitForHeldLoginsForTesting();
    ASSERT_FALSE(server->IsLoggedIn()) << "attempt " << attempt;
    channel->Disconnect(ConnectionTypes::TCP);
  }
  auto answers = SentTexts(hubtype::kLoginResponse);
  EXPECT_EQ(answers.size(), 100u);
  for (const auto& text : answers) ASSERT_EQ(text, kPairRequired);
  EXPECT_FALSE(LoggedAnything("Match to dynamic key"));
}

// A million keyless logins on one link were once a million answers, each with settings writes: now
// a burst is answered and then one a second, with one warning.
TEST_F(HubHardeningTest, KeylessLoginFloodIsAnsweredAtABoundedRate) {
  Start();
  channel->Connect(ConnectionTypes::TCP, "10.9.9.9");
  for (int i = 0; i < 20000; ++i) Receive(101, R"({"SN":"S","DeviceName":"Flood"})", ConnectionTypes::TCP);
  EXPECT_EQ(Answers(), static_cast<std::size_t>(LoginThrottle::kKeylessBurst));
  EXPECT_EQ(LinesContaining("Drop keyless login requests"), 1u);

  clock.Advance(999ms);
  Receive(101, "{}", ConnectionTypes::TCP);
  EXPECT_EQ(Answers(), 3u);
  clock.Advance(1ms);
  for (int i = 0; i < 100; ++i) Receive(101, "{}", ConnectionTypes::TCP);
  EXPECT_EQ(Answers(), 4u);

  // The pace belongs to the link: a headset that reconnects starts with a fresh burst.
  channel->Disconnect(ConnectionTypes::TCP);
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, "{}", ConnectionTypes::TCP);
  EXPECT_EQ(Answers(), 5u);

  // Requests that are not even JSON are paced before they cost a log line each.
  channel->Disconnect(ConnectionTypes::TCP);
  channel->Connect(ConnectionTypes::TCP, "10.9.9.9");
  for (int i = 0; i < 1000; ++i) Receive(101, "not JSON", ConnectionTypes::TCP);
  EXPECT_EQ(LinesContaining("Parse client JSON to dictionary error"), static_cast<std::size_t>(LoginThrottle::kKeylessBurst));
}

TEST_F(HubHardeningTest, SilentClientIsClosedAtItsLoginDeadline) {
  Start();
  channel->Connect(ConnectionTypes::TCP, "10.9.9.9");
  EXPECT_EQ(ClosedAfter(HubServer::kLoginDeadline - 1ms), 0);
  EXPECT_EQ(ClosedAfter(1ms), 1);
  EXPECT_EQ(LinesContaining("Close the hub client: it did not log in within 10 s of connecting"), 1u);

  // An earlier link's deadline does not close the client that came after it.
  channel->Disconnect(ConnectionTypes::TCP);
  channel->Connect(ConnectionTypes::TCP, "10.9.9.9");
  clock.Advance(5s);
  channel->Disconnect(ConnectionTypes::TCP);
  clock.Advance(1s);
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  EXPECT_EQ(ClosedAfter(9s), 1);
  EXPECT_EQ(ClosedAfter(1s), 2);
}

TEST_F(HubHardeningTest, ClientAwaitingPairingIsKeptWhileTheUserCanStillConfirm) {
  Start();
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, R"({"SN":"S1","DeviceName":"Quest"})", ConnectionTypes::TCP);
  clock.Advance(2s);
  Receive(102, R"({"SN":"S1","PairingIndex":"4711"})", ConnectionTypes::TCP);
  EXPECT_EQ(ClosedAfter(HubServer::kPairingDeadline - 1ms), 0);
  EXPECT_EQ(ClosedAfter(1ms), 1);
  EXPECT_EQ(LinesContaining("Close the hub client: its pairing was not confirmed within 180 s"), 1u);
  EXPECT_EQ(LinesContaining("Close the hub client"), 1u);
}

TEST_F(HubHardeningTest, LoggedInClientIsNeverClosedForIdling) {
  Start();
  for (bool byPairing : {false, true}) {
    SCOPED_TRACE(byPairing ? "paired" : "keyed");
    channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
    if (byPairing) {
      Receive(101, R"({"SN":"S1"})", ConnectionTypes::TCP);
      Receive(102, R"({"SN":"S1","PairingIndex":"77"})", ConnectionTypes::TCP);
      clock.Advance(1min);
      store->Set("AllowPairingIndex", "77");
    } else {
      Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);
    }
    ASSERT_TRUE(server->IsLoggedIn());
    for (int hour = 0; hour < 24; ++hour) ASSERT_EQ(ClosedAfter(1h), 0);
    EXPECT_TRUE(server->IsLoggedIn());
    channel->Disconnect(ConnectionTypes::TCP);
  }
}

// The Secret Service does not answer at start (the keyring daemon is still starting): the stored
// key must survive, never be replaced by a new one that would lock out every paired headset.
TEST_F(HubHardeningTest, CredentialStoreThatErrorsFirstAndAnswersLaterKeepsTheStoredKey) {
  credentials->failingLookups = 3;
  Start();
  EXPECT_FALSE(server->HasPairingKey());
  EXPECT_EQ(credentials->writes, 0);

  // Meanwhile a headset asks for pairing and the user confirms: there is no key to hand out yet.
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, R"({"SN":"S1"})", ConnectionTypes::TCP);
  Receive(102, R"({"SN":"S1","PairingIndex":"5"})", ConnectionTypes::TCP);
  store->Set("AllowPairingIndex", "5");
  EXPECT_FALSE(server->IsLoggedIn());

  // Retries after 1, 2 and 4 s; the third one is answered.
  for (auto step : {1s, 2s}) {
    clock.Advance(step);
    server->WaitForHeldLoginsForTesting();
    EXPECT_FALSE(server->HasPairingKey());
  }
  EXPECT_TRUE(LoggedAnything("Unable to read the pairing key (the service did not answer); try again in 4 s"));
  clock.Advance(4s);
  server->WaitForHeldLoginsForTesting();
  ASSERT_TRUE(server->HasPairingKey());
  EXPECT_EQ(config.String(kHubConfigSystemKey), kPairingKey);
  EXPECT_EQ(credentials->Peek(PairingKeyItem()), kPairingKey);
  EXPECT_EQ(credentials->writes, 0);
  EXPECT_FALSE(LoggedAnything("There is no existed key"));

  channel->Disconnect(ConnectionTypes::TCP);
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);
  EXPECT_TRUE(server->IsLoggedIn());
}

// A store that says when to ask again (a session bus that is still starting) is asked then rather
// than ever later, and the hub says once that it waits.
TEST_F(HubHardeningTest, CredentialStoreThatSaysWhenToAskAgainIsAskedThen) {
  credentials->failingLookups = 3;
  credentials->failingRetryAfter = 1s;
  // Started by hand: the fixture's Start forgets the lines of the start, the first wait among them.
  server = std::make_unique<HubServer>(Dependencies());
  server->StartConnection();
  for (int retry = 0; retry < 2; ++retry) {
    clock.Advance(1s);
    server->WaitForHeldLoginsForTesting();
    EXPECT_FALSE(server->HasPairingKey());
  }
  clock.Advance(1s);
  server->WaitForHeldLoginsForTesting();
  ASSERT_TRUE(server->HasPairingKey());
  EXPECT_EQ(config.String(kHubConfigSystemKey), kPairingKey);
  EXPECT_EQ(credentials->writes, 0);
  std::size_t waits = 0;
  for (const auto& line : log->Lines()) waits += line.find("Unable to read the pairing key") != std::string::npos;
  EXPECT_EQ(waits, 1u);
}

// Once the store answers that there is no key, one is made; errors before that only delay it.
TEST_F(HubHardeningTest, KeyIsMadeOnlyAfterTheStoreSaysThereIsNone) {
  credentials->Delete(PairingKeyItem());
  credentials->failingLookups = 1;
  Start();
  EXPECT_FALSE(server->HasPairingKey());
  clock.Advance(1s);
  server->WaitForHeldLoginsForTesting();
  ASSERT_TRUE(server->HasPairingKey());
  EXPECT_EQ(credentials->writes, 1);
  EXPECT_EQ(credentials->Peek(PairingKeyItem()), config.String(kHubConfigSystemKey));
}

// The client-status and client-version messages decide what is stored in the settings: their
// members are capped in number and size.
TEST_F(HubHardeningTest, StoredMembersAreCappedInNumberAndSize) {
  Start();
  LogInOverUsb();
  HubJson message = HubJson::object();
  message["Apk"] = "UlmoDeskClient";
  message["Long"] = std::string(10000, 'x');
  message[std::string(1000, 'k')] = 1;
  message["Nested"] = HubJson::array();
  for (int i = 0; i < 500; ++i) message["Nested"].push_back(i);
  for (int i = 0; i < 3000; ++i) message["M" + std::to_string(i)] = i;
  message["CmdKey"] = "C9";
  std::string text = CompactJson(message);
  ASSERT_LT(text.size(), static_cast<std::size_t>(kMaxHubJsonBytes));

  for (std::int32_t type : {hubtype::kClientStatus, hubtype::kApkVersionResponse}) {
    SCOPED_TRACE(type);
    Receive(type, text, ConnectionTypes::USB);
    auto stored = store->Dictionary(type == hubtype::kClientStatus ? "ClientStatus" : "UlmoDeskClient");
    ASSERT_TRUE(stored);
    EXPECT_LE(stored->size(), HubServer::kMaxStoredMembers + 2);  // the version answer adds two
    EXPECT_GE(stored->size(), HubServer::kMaxStoredMembers - 3);
    for (const auto& [name, value] : stored->items()) {
      EXPECT_LE(name.size(), HubServer::kMaxStoredNameBytes);
      EXPECT_LE(value.dump().size(), HubServer::kMaxStoredValueBytes + 2);
    }
    EXPECT_EQ(stored->value("Long", ""), std::string(HubServer::kMaxStoredValueBytes, 'x'));
  }
  // The command key is answered whatever else the status held.
  EXPECT_EQ(SentTexts(hubtype::kCommandResponse).size(), 1u);
}

}  // namespace
}  // namespace ulmo::test
