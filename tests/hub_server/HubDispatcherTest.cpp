/*
 * Drives HubServer's packet dispatcher through HubFixture, checking replies by their sent data
 * types and by log or standard-output lines. The tests cover which packet types each login state
 * handles, transfer types reaching their handlers, mirroring of the connection type into settings,
 * where the pairing key comes from, and where the server name comes from. Each test or table row
 * builds a server, then resets it before the next one is built.
 */
#include "tests/hub_server/HubFixture.h"

namespace ulmo::test {
namespace {

using Types = std::vector<std::int32_t>;

class HubDispatcherTest : public HubFixture {};

// Which packets each login state takes, and what the others get.
TEST_F(HubDispatcherTest, LoginStateDecidesWhatIsHandled) {
  struct Case {
    bool loggedIn;
    std::int32_t type;
    std::string payload;
    Types sent;
    LogLevel level;
    std::string line;  // "" when the row logs nothing beyond the event line
  } cases[] = {
      {false, 8, "", {}, LogLevel::info, "Hub latency 8"},
      {false, 103, "", {}, LogLevel::warning, "Unknow data type 103"},
      {false, 109, R"({"CmdKey":"K"})", {}, LogLevel::warning, "Unknow data type 109"},
      {false, 116, "{}", {}, LogLevel::warning, "Unknow data type 116"},
      {false, 120, "{}", {}, LogLevel::warning, "Unknow data type 120"},
      {false, 102, R"({"SN":"S","PairingIndex":"12","Key":"K"})", {2}, LogLevel::info, "Pairing index 12, SN S"},
      {false, 101, "{}", {1, 3, 9, 15}, LogLevel::info, "current service 0"},
      {true, 8, "", {}, LogLevel::info, "Hub latency 8"},
      {true, 101, "{}", {}, LogLevel::error, "Invalid login request after login ready"},
      {true, 102, R"({"SN":"S","PairingIndex":"12","Key":"K"})", {}, LogLevel::warning,
       "Ignore the pairing index request: the headset is logged in already"},
      {true, 103, "", {3}, LogLevel::info, "Process server settings"},
      {true, 107, std::string("\x01\x00\x00", 3), {}, LogLevel::info, "Process target service"},
      {true, 108, "{}", {18}, LogLevel::info, "Process target service json"},
      {true, 109, "{}", {}, LogLevel::info, "Process client status"},
      {true, 111, "", {}, LogLevel::info, "UH_DATA_TYPE_CONTENT_LAUNCH"},
      {true, 115, "{}", {}, LogLevel::info, "Process apk version response"},
      {true, 116, "{}", {}, LogLevel::error, "Cannot response WebRTC command due to no callback is set"},
      {true, 120, "{}", {}, LogLevel::info, "Process download response"},
      {true, 124, "{}", {}, LogLevel::info, "Process install complete request"},
      {true, 121, "", {}, LogLevel::warning, "Unknow data type 121"},
      {true, 200, "", {}, LogLevel::warning, "Unknow data type 200"},
      {true, -5, "", {}, LogLevel::warning, "Unknow data type -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.loggedIn) + " " + std::to_string(c.type));
    // Every row starts a fresh server, so one row's login or sent packets never carry into the
    // next.
    Start();
    if (c.loggedIn) {
      LogInOverUsb();
    } else {
      // Logged-out rows only connect the link. Clearing the log leaves just this packet's lines
      // for the Logged checks.
      channel->Connect(ConnectionTypes::USB);
      log->Clear();
    }
    Receive(c.type, c.payload, ConnectionTypes::USB);
    // Example: {false, 101} is a login request while logged out and must send types 1, 3, 9 and
    // 15. {true, 101} sends nothing and logs an error instead.
    EXPECT_EQ(SentTypes(), c.sent);
    EXPECT_TRUE(Logged(c.level, c.line));
    // Latency packets (type 8) are not checked for the login event line. Every other type must log
    // the event line for its state.
    if (c.type != 8) {
      EXPECT_TRUE(Logged(LogLevel::info, (c.loggedIn ? "Hub login ready event " : "Hub login event ") + std::to_string(c.type)));
    }
    // Rows not at warning level are handled rows, so none of them may fall through to the
    // unknown-type path.
    if (c.level != LogLevel::warning) {
      EXPECT_FALSE(LoggedAnything("Unknow data type"));
    }
    // Destroys the row's server before the next Start builds another.
    server.reset();
  }
}

TEST_F(HubDispatcherTest, TransferTypesReachTheirHandlersAndStandardOutput) {
  Start();
  LogInOverUsb();
  std::vector<std::string> states;
  server->SetInstallClientStateCallback([&](const std::string& state) { states.push_back(state); });
  ::testing::internal::CaptureStdout();
  // Every transfer type gets the same "{}" payload.
  for (std::int32_t type : {120, 122, 123, 124, 130, 131, 132, 133, 134}) Receive(type, "{}", ConnectionTypes::USB);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The handlers write lines of their own; the dispatcher's are those naming the type.
  std::string dispatched;
  // Here `at` is the start of a line and `end` is its newline, or the end of the text for a last
  // line without one.
  for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    // An rfind at position 0 is a prefix test: only lines starting with "Process " are kept.
    if (line.rfind("Process ", 0) == 0) dispatched += line + "\n";
  }
  // "{}" refuses the download, its completion and the installation, but names no installation
  // under way: the window waiting for one hears nothing of it.
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(dispatched,
            "Process download response 120\nProcess download complete response 122\nProcess install response 123\n"
            "Process install complete request 124\nProcess collect upload response 130\nProcess upload binary 131\n"
            "Process upload complete request 132\nProcess collect log response 133\n"
            "Process collect log complete request 134\n");
  EXPECT_FALSE(LoggedAnything("Unknow data type"));
}

TEST_F(HubDispatcherTest, ConnectionTypeIsMirroredAndALostLinkLogsOut) {
  // Written before Start, so the following check proves construction removes it.
  store->Set("ClientStatus", SettingValue{{"DeviceName", "old"}});
  Start();
  EXPECT_FALSE(store->Dictionary("ClientStatus")) << "removed at creation";

  LogInOverUsb();
  server->WaitForConnectTypeForTesting();
  // The stored value follows the link: 4 over USB, 0 after the disconnect, 2 over TCP. Each read
  // comes after WaitForConnectTypeForTesting, so it sees the write for that change.
  EXPECT_EQ(store->Integer("ClientConnectType"), 4);
  store->Set("ClientStatus", SettingValue{{"DeviceName", "Headset"}});
  channel->Disconnect(ConnectionTypes::USB);
  server->WaitForConnectTypeForTesting();
  EXPECT_EQ(store->Integer("ClientConnectType"), 0);
  EXPECT_TRUE(Logged(LogLevel::info, "Hub connect state change false"));
  EXPECT_FALSE(server->IsLoggedIn());
  EXPECT_FALSE(store->Dictionary("ClientStatus"));

  // The next link must log in again before anything else is handled.
  channel->Connect(ConnectionTypes::TCP);
  server->WaitForConnectTypeForTesting();
  EXPECT_EQ(store->Integer("ClientConnectType"), 2);
  // Drops earlier packets, so the check below sees only what 103 caused.
  channel->TakeSent();
  Receive(103, "", ConnectionTypes::TCP);
  EXPECT_TRUE(Logged(LogLevel::warning, "Unknow data type 103"));
  EXPECT_TRUE(SentTypes().empty());
}

TEST_F(HubDispatcherTest, InitConfigTakesTheStoredKeyOrMovesOrMakesOne) {
  // Stored in the credential store: used as it is, nothing generated.
  Start();
  EXPECT_EQ(config.String("SystemKey"), kPairingKey);
  EXPECT_EQ(credentials->writes, 0);
  server.reset();

  // Left in the shared settings by an earlier installation: moved into the credential store.
  credentials = std::make_shared<FakeCredentialStore>();
  store->Set("SystemKey", "LegacyKey0123456");
  Start();
  EXPECT_EQ(config.String("SystemKey"), "LegacyKey0123456");
  EXPECT_EQ(credentials->Peek(PairingKeyItem()), "LegacyKey0123456");
  EXPECT_FALSE(store->String("SystemKey"));
  server.reset();

  // Moved only where it lasts: with the store on its in-memory fallback the settings keep it.
  credentials = std::make_shared<FakeCredentialStore>();
  // With lasting false, the legacy key must stay in the settings instead of being moved.
  credentials->lasting = false;
  store->Set("SystemKey", "LegacyKey0123456");
  Start();
  EXPECT_EQ(config.String("SystemKey"), "LegacyKey0123456");
  EXPECT_EQ(store->String("SystemKey"), "LegacyKey0123456");
  server.reset();
  // Clears the kept key so the last phase finds it nowhere.
  store->Remove("SystemKey");

  // Nowhere: a new one, logged as such, the same on the next start.
  credentials = std::make_shared<FakeCredentialStore>();
  log->Clear();
  // Built right after the log is cleared, so the warning checked next can only come from this
  // construction.
  server = std::make_unique<HubServer>(Dependencies());
  EXPECT_TRUE(Logged(LogLevel::warning, "There is no existed key generate a new one"));
  std::string made = config.String("SystemKey").value_or("");
  EXPECT_EQ(made.size(), 16u);
  EXPECT_EQ(credentials->Peek(PairingKeyItem()), made);
  EXPECT_FALSE(store->String("SystemKey")) << "the key never goes to the settings";
  server.reset();
  log->Clear();
  // Same credential store as the previous server: the generated key is found again and no new-key
  // warning is logged.
  server = std::make_unique<HubServer>(Dependencies());
  EXPECT_EQ(config.String("SystemKey"), made);
  EXPECT_FALSE(Logged(LogLevel::warning, "There is no existed key generate a new one"));
}

TEST_F(HubDispatcherTest, ServerNameComesFromSettingsThenHostThenDefault) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> host;
    std::string expected;
    bool warns;
  } cases[] = {
      {"Living room", "test-host", "Living room", false},
      {"", "test-host", "", false},  // an empty name counts as set
      {std::nullopt, "test-host", "test-host", false},
      {std::nullopt, std::nullopt, "ULMO Hub Mac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.setting) {
      store->Set("ServerName", *c.setting);
    } else {
      store->Remove("ServerName");
    }
    auto deps = Dependencies();
    // Captures c by reference. That is valid because the server is built and reset within this
    // iteration.
    deps.localHostName = [&] { return c.host; };
    log->Clear();
    server = std::make_unique<HubServer>(deps);
    EXPECT_EQ(config.String("ServerName"), c.expected);
    // The chosen name is written back to the settings, including the "ULMO Hub Mac" default.
    EXPECT_EQ(store->String("ServerName"), c.expected);
    EXPECT_EQ(Logged(LogLevel::warning, "Set default server name"), c.warns);
    EXPECT_TRUE(Logged(LogLevel::info, "config {\"ServerName\":\"" + c.expected + "\"}"));
    server.reset();
  }
}

TEST_F(HubDispatcherTest, ServerNameChangesFollowTheSettingsButNotToEmpty) {
  Start();
  LogInOverUsb();
  store->Set("ServerName", "Study");
  EXPECT_EQ(config.String("ServerName"), "Study");
  EXPECT_TRUE(Logged(LogLevel::info, "Server name is changed: Study"));
  EXPECT_TRUE(Logged(LogLevel::info, "ServerName, new value Study old value test-host"));
  // An empty name is ignored once running, although at creation an empty setting counts as set.
  store->Set("ServerName", "");
  EXPECT_EQ(config.String("ServerName"), "Study");

  Receive(103, "", ConnectionTypes::USB);
  auto texts = SentTexts(3);
  ASSERT_EQ(texts.size(), 1u);
  // The settings reply (type 3) carries the name under the dotted key "ServerSettings.ServerName".
  EXPECT_EQ(nlohmann::json::parse(texts[0])["ServerSettings.ServerName"], "Study");
  // Log lines carry line feeds escaped.
  std::string escaped;
  // Rebuilds the logged form by turning each line feed into the two characters backslash and n.
  for (char c : texts[0]) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_TRUE(Logged(LogLevel::info, "jsonstring " + escaped));
}

TEST_F(HubDispatcherTest, NoSettingsSuiteStillServes) {
  // A settings suite over nullptr: the server must still pick the host name and answer a login.
  SystemSettings none(nullptr);
  auto deps = Dependencies();
  deps.settings = &none;
  Start(deps);
  EXPECT_EQ(config.String("ServerName"), "test-host");
  channel->Connect(ConnectionTypes::USB);
  Receive(101, "{}", ConnectionTypes::USB);
  EXPECT_EQ(SentTypes(), (Types{1, 3, 9, 15}));
  server.reset();  // before the settings it writes to
}

}  // namespace
}  // namespace ulmo::test
