#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/log/RollingFileLogger.h"
#include "tests/hub_server/HubFixture.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using Types = std::vector<std::int32_t>;

std::string SuccessText() {
  return std::string(R"({"LoginResult":0,"Message":"Login successed.","Key":")") + kPairingKey +
         R"(","ServerId":")" + HubServer::MachineId() + R"("})";
}
std::string KeyRequest(const std::string& key) {
  return R"({"SN":"SN1","DeviceName":"Quest","DeviceType":"Q3","Key":")" + key + R"("})";
}
std::string OtherKey(const std::string& oneTimeKey) { return std::to_string((std::stoi(oneTimeKey) + 1) % 10000); }

class HubLoginTest : public HubFixture {};

TEST_F(HubLoginTest, LoginByTransportAndKey) {
  enum class Offer { None, PairingKey, CurrentOneTime, StaleOneTime, Wrong };
  struct Case {
    ConnectionTypes via;
    Offer offer;
    bool loggedIn;
    std::string line;  // the check's verdict line; "" for none
  } cases[] = {
      {ConnectionTypes::USB, Offer::None, true, ""},
      {ConnectionTypes::USB, Offer::PairingKey, true, ""},
      {ConnectionTypes::USB, Offer::CurrentOneTime, true, ""},
      {ConnectionTypes::USB, Offer::StaleOneTime, true, ""},
      {ConnectionTypes::USB, Offer::Wrong, true, ""},
      {ConnectionTypes::TCP, Offer::None, false, "Pair require due to no key"},
      {ConnectionTypes::TCP, Offer::PairingKey, true, "Match to systemKey, allow login "},
      // The one-time key is shown to nobody, so only a guesser could offer it: it is refused.
      {ConnectionTypes::TCP, Offer::CurrentOneTime, false, "Pair require due to key no matched"},
      {ConnectionTypes::TCP, Offer::StaleOneTime, false, "Pair require due to key no matched"},
      {ConnectionTypes::TCP, Offer::Wrong, false, "Pair require due to key no matched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.via)) + "/" + std::to_string(static_cast<int>(c.offer)));
    Start();
    // Two answers "Pair required." over TCP leave a stale and a current one-time key.
    channel->Connect(ConnectionTypes::TCP);
    Receive(101, "{}", ConnectionTypes::TCP);
    std::string stale = server->DynamicKeyForTesting();
    std::string current = stale;
    while (current == stale) {
      Receive(101, "{}", ConnectionTypes::TCP);
      current = server->DynamicKeyForTesting();
    }
    channel->Disconnect(ConnectionTypes::TCP);
    channel->Connect(c.via);
    channel->TakeSent();
    log->Clear();

    std::string request;
    switch (c.offer) {
      case Offer::None: request = R"({"SN":"SN1","DeviceName":"Quest","DeviceType":"Q3"})"; break;
      case Offer::PairingKey: request = KeyRequest(kPairingKey); break;
      case Offer::CurrentOneTime: request = KeyRequest(current); break;
      case Offer::StaleOneTime: request = KeyRequest(stale); break;
      case Offer::Wrong: request = KeyRequest("not-the-key"); break;
    }
    Receive(101, request, c.via);

    EXPECT_EQ(server->IsLoggedIn(), c.loggedIn);
    if (c.loggedIn) {
      EXPECT_EQ(SentTypes(), (Types{1, 3, 9, 15}));
      EXPECT_EQ(SentTexts(1), std::vector<std::string>{SuccessText()});
      EXPECT_EQ(SentTexts(9), std::vector<std::string>{std::string(12, '\0')});
      EXPECT_EQ(Setting("PairingIndex"), "");
      EXPECT_EQ(Setting("AllowPairingIndex"), "");
      EXPECT_EQ(store->Integer("ProtocolVersion"), 1);
      EXPECT_EQ(Setting("PairingDeviceType"), "Q3");
      EXPECT_EQ(server->LoginTransport(), c.via);
      EXPECT_TRUE(Logged(LogLevel::info, "current service 0"));
      EXPECT_TRUE(Logged(LogLevel::info, R"(login response message {"LoginResult":0,"Message":"Login successed.","Key":"","ServerId":")" +
                                             HubServer::MachineId() + R"("})"));
    } else {
      EXPECT_EQ(SentTypes(), (Types{1}));
      EXPECT_EQ(SentTexts(1), std::vector<std::string>{R"({"LoginResult":1, "Message":"Pair required."})"});
      EXPECT_EQ(Setting("PairingDeviceName"), "Quest");
      EXPECT_EQ(Setting("PairingDeviceType"), "Q3");
      EXPECT_EQ(server->LoginTransport(), ConnectionTypes::NONE);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(LogLevel::info, c.line));
    }
    if (c.via == ConnectionTypes::USB) {
      EXPECT_FALSE(LoggedAnything("Pair require"));
      EXPECT_FALSE(LoggedAnything("Match to"));
    }
    EXPECT_FALSE(LoggedAnything(kPairingKey));
    server.reset();
  }
}

TEST_F(HubLoginTest, ProtocolVersionAndOverlongNamesFromTheRequest) {
  Start();
  channel->Connect(ConnectionTypes::TCP);
  std::string longName(5000, 'n');
  Receive(101, R"({"DeviceName":")" + longName + R"(","DeviceType":"T\u0007"})", ConnectionTypes::TCP);
  EXPECT_EQ(Setting("PairingDeviceName"), std::string(128, 'n'));
  EXPECT_EQ(Setting("PairingDeviceType"), "T\a");
  for (const auto& line : log->Lines()) EXPECT_EQ(line.find('\a'), std::string::npos) << line;

  Receive(101, std::string(R"({"ProtocolVersion":3,"Key":")") + kPairingKey + R"("})", ConnectionTypes::TCP);
  EXPECT_EQ(store->Integer("ProtocolVersion"), 3);
}

TEST_F(HubLoginTest, PairingRequestConfirmationAndKeyLogin) {
  Start();
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, R"({"DeviceName":"Quest"})", ConnectionTypes::TCP);
  channel->TakeSent();

  Receive(102, R"({"SN":"","PairingIndex":"4711","Key":"C0"})", ConnectionTypes::TCP);
  EXPECT_EQ(SentTexts(2), std::vector<std::string>{R"({"CmdKey":"C0","ErrorCode":1,"Message":"Invalid paring index format"})"});
  EXPECT_FALSE(Setting("PairingIndex"));
  channel->TakeSent();

  Receive(102, R"({"SN":"S1","PairingIndex":"4711"})", ConnectionTypes::TCP);
  EXPECT_TRUE(channel->SentSoFar().empty());
  EXPECT_EQ(Setting("PairingIndex"), "4711");
  Receive(102, R"({"SN":"S1","PairingIndex":"4711","Key":"C1"})", ConnectionTypes::TCP);
  EXPECT_EQ(SentTexts(2), std::vector<std::string>{R"({"CmdKey":"C1","ErrorCode":0,"Message":"Success"})"});
  EXPECT_TRUE(Logged(LogLevel::info, "Pairing index 4711, SN S1"));
  EXPECT_TRUE(Logged(LogLevel::info, R"(PairingIndex request {"SN":"S1","PairingIndex":"4711"})"));
  // An index longer than any the window shows is refused.
  Receive(102, R"({"SN":"S1","PairingIndex":")" + std::string(65, '9') + R"(","Key":"C2"})", ConnectionTypes::TCP);
  EXPECT_EQ(SentTexts(2).back(), R"({"CmdKey":"C2","ErrorCode":1,"Message":"Invalid paring index format"})");
  EXPECT_EQ(Setting("PairingIndex"), "4711");
  channel->TakeSent();

  store->Set("AllowPairingIndex", "9999");
  EXPECT_TRUE(channel->SentSoFar().empty());
  EXPECT_FALSE(server->IsLoggedIn());

  store->Set("AllowPairingIndex", "4711");
  EXPECT_TRUE(Logged(LogLevel::info, "Allow current connection with paring index: 4711"));
  EXPECT_EQ(SentTypes(), (Types{1, 3, 9, 15}));
  EXPECT_EQ(SentTexts(1), std::vector<std::string>{SuccessText()});
  EXPECT_TRUE(server->IsLoggedIn());
  EXPECT_EQ(server->LoginTransport(), ConnectionTypes::TCP);
  EXPECT_EQ(server->LoggedInPeerAddress(), "10.0.0.5");
  EXPECT_EQ(Setting("PairingIndex"), "");
  EXPECT_EQ(Setting("AllowPairingIndex"), "");

  // The headset keeps the key of the answer and logs in with it next time.
  auto key = nlohmann::json::parse(SentTexts(1)[0])["Key"].get<std::string>();
  channel->Disconnect(ConnectionTypes::TCP);
  EXPECT_EQ(server->LoggedInPeerAddress(), "");
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  channel->TakeSent();
  Receive(101, KeyRequest(key), ConnectionTypes::TCP);
  EXPECT_EQ(SentTypes(), (Types{1, 3, 9, 15}));
  EXPECT_TRUE(server->IsLoggedIn());
}

TEST_F(HubLoginTest, PairAfterTheAskingHeadsetLeftLogsInNobody) {
  Start();
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, "{}", ConnectionTypes::TCP);
  Receive(102, R"({"SN":"S1","PairingIndex":"4711"})", ConnectionTypes::TCP);
  channel->Disconnect(ConnectionTypes::TCP);
  EXPECT_EQ(Setting("PairingIndex"), "") << "the stale index is cleared with the link";

  // Another client takes the channel while the window still shows the old index.
  channel->Connect(ConnectionTypes::TCP, "10.0.0.66");
  store->Set("PairingIndex", "4711");
  channel->TakeSent();
  store->Set("AllowPairingIndex", "4711");
  EXPECT_FALSE(server->IsLoggedIn());
  EXPECT_TRUE(channel->SentSoFar().empty());
  EXPECT_FALSE(server->AcceptPairing());
}

// The user presses Pair just as the waiting headset asks to log in again: whichever comes first,
// the headset's last login answer is the login response the hub acts on.
TEST_F(HubLoginTest, PairPressedWhileALoginIsAnsweredLeavesTheLoginResponseLast) {
  Start();
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, "{}", ConnectionTypes::TCP);
  Receive(102, R"({"SN":"S1","PairingIndex":"4711"})", ConnectionTypes::TCP);
  channel->TakeSent();
  auto pressed = store->AddObserver("PairingDeviceName", [&](const auto&, const auto&) {
    store->Set("AllowPairingIndex", "4711");
  });
  Receive(101, "{}", ConnectionTypes::TCP);
  store->RemoveObserver(pressed);

  EXPECT_TRUE(server->IsLoggedIn());
  EXPECT_EQ(SentTypes(), (Types{1, 3, 9, 15}));
  EXPECT_EQ(SentTexts(1), std::vector<std::string>{SuccessText()});
}

TEST_F(HubLoginTest, OnlyTheTransportHoldingTheChannelSpeaks) {
  Start();
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);
  ASSERT_TRUE(server->IsLoggedIn());
  channel->TakeSent();

  // A USB module that never held the channel reports its link.
  server->OnConnectionStateChanged(false, ConnectionTypes::USB);
  server->OnConnectionStateChanged(true, ConnectionTypes::USB);
  EXPECT_TRUE(server->IsLoggedIn());
  EXPECT_EQ(server->LoggedInPeerAddress(), "10.0.0.5");
  EXPECT_TRUE(Logged(LogLevel::warning, "Ignore link report of USB, which does not hold the hub channel"));

  // Packets it delivers are not the logged-in client's, and its logins get no USB exemption.
  Receive(103, "", ConnectionTypes::USB);
  Receive(101, "{}", ConnectionTypes::USB);
  EXPECT_TRUE(channel->SentSoFar().empty());
  EXPECT_EQ(server->LoginTransport(), ConnectionTypes::TCP);

  // And the other way round: USB holds the channel, a TCP packet asks for the exemption.
  channel->Disconnect(ConnectionTypes::TCP);
  channel->Connect(ConnectionTypes::USB);
  channel->TakeSent();
  Receive(101, "{}", ConnectionTypes::TCP);
  EXPECT_FALSE(server->IsLoggedIn());
  EXPECT_TRUE(channel->SentSoFar().empty());
}

TEST_F(HubLoginTest, LoginStateBelongsToTheLink) {
  Start();
  channel->Connect(ConnectionTypes::USB);
  Receive(101, "{}", ConnectionTypes::USB);
  ASSERT_TRUE(server->IsLoggedIn());
  // A new link report (the old link's end got lost) starts logged out.
  server->OnConnectionStateChanged(true, ConnectionTypes::USB);
  EXPECT_FALSE(server->IsLoggedIn());
}

// The one-time key has 10000 values; a peer must not be able to walk through them.
TEST_F(HubLoginTest, GuessingTheOneTimeKeyIsPacedAndCutOff) {
  Start();
  channel->Connect(ConnectionTypes::TCP, "10.9.9.9");
  Receive(101, KeyRequest("wrong"), ConnectionTypes::TCP);
  ASSERT_EQ(SentTexts(1).size(), 1u);

  // Twenty thousand back-to-back guesses, every value twice: one waits its turn, the rest are dropped.
  Receive(101, KeyRequest(OtherKey(server->DynamicKeyForTesting())), ConnectionTypes::TCP);
  for (int i = 0; i < 20000; ++i) Receive(101, KeyRequest(std::to_string(i % 10000)), ConnectionTypes::TCP);
  EXPECT_EQ(SentTexts(1).size(), 1u);
  EXPECT_FALSE(server->IsLoggedIn());

  clock.Advance(999ms);
  server->WaitForHeldLoginsForTesting();
  EXPECT_EQ(SentTexts(1).size(), 1u) << "answered before a second had passed";
  clock.Advance(1ms);
  server->WaitForHeldLoginsForTesting();
  EXPECT_EQ(SentTexts(1).size(), 2u);

  for (int attempt = 3; attempt <= 5; ++attempt) {
    Receive(101, KeyRequest(OtherKey(server->DynamicKeyForTesting())), ConnectionTypes::TCP);
    clock.Advance(1s);
    server->WaitForHeldLoginsForTesting();
    EXPECT_EQ(SentTexts(1).size(), static_cast<std::size_t>(attempt));
  }
  EXPECT_EQ(channel->closeTcpClientCount, 1);
  EXPECT_TRUE(Logged(LogLevel::warning, "Close the hub connection after 5 failed login attempts"));

  // That connection is done for: even the right keys are no longer answered.
  clock.Advance(5s);
  Receive(101, KeyRequest(server->DynamicKeyForTesting()), ConnectionTypes::TCP);
  Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);
  server->WaitForHeldLoginsForTesting();
  EXPECT_EQ(SentTexts(1).size(), 5u);
  EXPECT_FALSE(server->IsLoggedIn());
  for (const auto& text : SentTexts(1)) EXPECT_EQ(text, R"({"LoginResult":1, "Message":"Pair required."})");

  // A new connection with the pairing key gets in.
  channel->Disconnect(ConnectionTypes::TCP);
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);
  EXPECT_TRUE(server->IsLoggedIn());
}

// A headset that offered a wrong key and then the right one gets in once the pause is over.
TEST_F(HubLoginTest, TheRightKeyAfterAWrongOneLogsInAfterThePause) {
  Start();
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, KeyRequest("wrong"), ConnectionTypes::TCP);
  channel->TakeSent();
  Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);
  EXPECT_TRUE(channel->SentSoFar().empty());
  EXPECT_FALSE(server->IsLoggedIn());

  clock.Advance(1s);
  server->WaitForHeldLoginsForTesting();
  EXPECT_TRUE(server->IsLoggedIn());
  EXPECT_EQ(SentTypes(), (Types{1, 3, 9, 15}));
  EXPECT_EQ(SentTexts(1), std::vector<std::string>{SuccessText()});
  EXPECT_EQ(server->LoggedInPeerAddress(), "10.0.0.5");
  EXPECT_EQ(Setting("PairingIndex"), "");
}

TEST_F(HubLoginTest, HeldLoginOfALinkThatEndedIsDropped) {
  Start();
  channel->Connect(ConnectionTypes::TCP);
  Receive(101, KeyRequest("wrong"), ConnectionTypes::TCP);
  Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);  // held
  channel->Disconnect(ConnectionTypes::TCP);
  channel->Connect(ConnectionTypes::TCP);
  channel->TakeSent();
  clock.Advance(1s);
  server->WaitForHeldLoginsForTesting();
  EXPECT_FALSE(server->IsLoggedIn());
  EXPECT_TRUE(channel->SentSoFar().empty());
}

// A login request handled once its link is gone logs in nobody: it gets no answer (the burst of
// 1/3/9/15 would go into nothing) and leaves an open pairing window as it is.
TEST_F(HubLoginTest, LoginHandledAfterItsLinkEndedIsDropped) {
  struct Case {
    const char* name;
    ConnectionTypes via;
    std::string request;
  };
  const std::vector<Case> cases = {{"TCP with the pairing key", ConnectionTypes::TCP, KeyRequest(kPairingKey)},
                                   {"TCP without a key", ConnectionTypes::TCP, "{}"},
                                   {"USB", ConnectionTypes::USB, "{}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    channel->Connect(c.via);
    channel->Disconnect(c.via);
    store->Set("PairingIndex", "5");
    channel->TakeSent();
    Receive(101, c.request, c.via);
    server->WaitForHeldLoginsForTesting();
    EXPECT_FALSE(server->IsLoggedIn());
    EXPECT_TRUE(channel->SentSoFar().empty());
    EXPECT_EQ(Setting("PairingIndex"), "5");
    server.reset();
  }
}

// True when the number stands within a few characters after a "Key" (as in "Key":"1234"), not
// followed by a further digit.
bool KeyValueNear(const std::string& text, const std::string& number) {
  for (auto at = text.find("Key"); at != std::string::npos; at = text.find("Key", at + 1)) {
    std::size_t pos = at + 3;
    for (int skipped = 0; skipped <= 8 && pos < text.size(); ++skipped, ++pos) {
      if (text.compare(pos, number.size(), number) == 0 &&
          (pos + number.size() >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos + number.size()])))) {
        return true;
      }
      if (std::isalnum(static_cast<unsigned char>(text[pos]))) break;
    }
  }
  return false;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// No log file, settings file or printed line of a whole pairing and login run carries a key.
TEST_F(HubLoginTest, NoKeyInAnyLogOrSettingsOrOutput) {
  TempFolder logs;
  SetupLoggerIn(logs.Path(), "hubtest");
  ::testing::internal::CaptureStdout();
  Start();
  std::vector<std::string> oneTimeKeys;

  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, R"({"SN":"S1","DeviceName":"Quest"})", ConnectionTypes::TCP);
  oneTimeKeys.push_back(server->DynamicKeyForTesting());
  Receive(102, R"({"SN":"S1","PairingIndex":"4711","Key":"C1"})", ConnectionTypes::TCP);
  store->Set("AllowPairingIndex", "4711");
  Receive(130, "{}", ConnectionTypes::TCP);
  channel->Disconnect(ConnectionTypes::TCP);

  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);
  channel->Disconnect(ConnectionTypes::TCP);

  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, "{}", ConnectionTypes::TCP);
  oneTimeKeys.push_back(server->DynamicKeyForTesting());
  Receive(101, KeyRequest(oneTimeKeys.back()), ConnectionTypes::TCP);
  ASSERT_FALSE(server->IsLoggedIn());
  clock.Advance(1s);
  server->WaitForHeldLoginsForTesting();
  Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);
  ASSERT_TRUE(server->IsLoggedIn());
  Receive(101, KeyRequest(kPairingKey), ConnectionTypes::TCP);  // after login: refused
  channel->Disconnect(ConnectionTypes::TCP);
  channel->Connect(ConnectionTypes::TCP, "10.0.0.5");
  Receive(101, std::string(R"({"Key":")") + kPairingKey, ConnectionTypes::TCP);  // malformed

  server.reset();
  std::string printed = ::testing::internal::GetCapturedStdout();
  LogRouter::Shared().Flush();

  std::vector<std::string> texts{printed, ReadAll(store->FilePath())};
  for (const auto& line : log->Lines()) texts.push_back(line);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.Path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    texts.push_back(ReadAll(entry.path()));
  }
  EXPECT_GE(files, 1u);
  ASSERT_TRUE(log->Contains("Match to systemKey, allow login "));
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(kPairingKey), std::string::npos) << text.substr(0, 2000);
    // One-time keys are short numbers that turn up in other numbers; look for them next to "Key".
    for (const auto& key : oneTimeKeys) EXPECT_FALSE(KeyValueNear(text, key)) << key;
  }
}

}  // namespace
}  // namespace ulmo::test
