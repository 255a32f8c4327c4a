// The hub with a scripted headset on loopback: the shipped program, and the same program run in
// this process, where the test can press the pairing window's button as the user would.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>

#include <QApplication>
#include <QElapsedTimer>

#include <nlohmann/json.hpp>

#include "app/HubApplication.h"
#include "foundation/log/LogRouter.h"
#include "foundation/runtime/MainQueue.h"
#include "hub_server/HubMessages.h"
#include "tests/e2e/E2ESupport.h"
#include "tests/streaming/DeskHostFixture.h"
#include "tests/foundation/TempFolder.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/PulseCleanup.h"
#include "platform/audio/linux/PulseAudioDevices.h"

extern char** environ;

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using testing::HeadsetPacket;
using testing::ScriptedHeadset;

// The headset's first login, before it has a key.
const char* kFirstLogin = R"({"SN":"SN-E2E","DeviceName":"Headset","DeviceType":"HMD"})";
const char* kPairRequired = R"({"LoginResult":1, "Message":"Pair required."})";

class HubEndToEnd : public ::testing::Test {
 protected:
  // The program makes "ULMO Hub Mic" on the shared private sound server and keeps it, as it would
  // on the user's machine; the next test must find the server as it was.
  void TearDown() override { LeaveTheSoundServerAsFound(); }
  static void LeaveTheSoundServerAsFound() {
    if (std::getenv("ULMO_TEST_PULSE") == nullptr) return;
    PulseAudioDevices devices;
    testing::UnloadLoopbackDevices(devices);
  }
  // A private home, the program's environment, and the stored answers of an earlier run: the
  // agreement given, the permission window skipped, and an update service that is not there.
  std::vector<std::string> Environment() {
    auto home = dir.Path();
    std::vector<std::string> env{
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "QT_QPA_PLATFORM=offscreen",
    };
    for (auto& variable : ports.Environment()) env.push_back(std::move(variable));
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) env.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return env;
  }
  void StoreEarlierAnswers() {
    auto store = SettingsStore::OpenAt(dir.Path() / "config", kAppGroupSuite);
    store->Set("UserAgreement", "YES");
    store->Set("SkipPermission", true);
    store->Set("UpdateServiceAddress", "http://127.0.0.1:" + std::to_string(testing::LocalHttpServer::ClosedPort()));
    SettingsStore::ForgetAllForTests();
  }
  static void ExpectPairRequired(ScriptedHeadset& headset) {
    ASSERT_TRUE(headset.Send(hubtype::kLoginRequest, 0, kFirstLogin));
    auto answer = headset.Expect(hubtype::kLoginResponse, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Text(), kPairRequired);
  }

  TempFolder dir;
  HubPorts ports;
};

TEST_F(HubEndToEnd, TheShippedProgramTellsAnUnpairedHeadsetToPairAndStopsOnSigterm) {
  StoreEarlierAnswers();
  std::vector<std::string> env = Environment();
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char program[] = ULMO_HUB_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()), 0);
  // Whatever fails below, the program does not outlive the test.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  // As a headset does: find the hub (asking again until the program answers; it answers only
  // while no headset is connected), then connect to the port it names.
  std::optional<testing::DiscoveryAnswer> found;
  for (int attempt = 0; attempt < 40 && !found; ++attempt) {
    found = ScriptedHeadset::DiscoverServer(ports.hubUdp, {.timeout = std::chrono::milliseconds(500)});
  }
  ScriptedHeadset headset;
  bool connected = found && found->tcpPort == ports.hubTcp && ConnectWhenListening(headset, found->tcpPort);
  if (connected) ExpectPairRequired(headset);
  headset.Close();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.reaped = true;
  ASSERT_TRUE(found) << "the program never answered a discovery request";
  EXPECT_EQ(found->tcpPort, ports.hubTcp);
  ASSERT_TRUE(connected) << "the program never listened on the hub port";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::string logs = ReadAllBelow(dir.Path() / "state");
  EXPECT_NE(logs.find("================== Hub Start running =================="), std::string::npos);
  EXPECT_NE(logs.find("(ULMOHubManager) Start UlmoDesk Server."), std::string::npos);
}

// The whole road of a new headset, on the program's own objects in this process.
TEST_F(HubEndToEnd, AHeadsetPairsLogsInWithItsKeyAndExchangesDeskKeys) {
  StoreEarlierAnswers();
  for (const std::string& entry : Environment()) {
    auto equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  // No session bus: the pairing key stays in memory, as on a machine without a Secret Service.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  static int argc = 1;
  static char name[] = "hub_e2e_test";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  auto hub = std::make_unique<HubApplication>();
  hub->Launch();

  // The pairing window's Pair button: it writes the index it shows, on the main thread.
  auto pressPair = [] {
    MainQueue::Shared().sync([] {
      auto suite = SettingsStore::Open(kAppGroupSuite);
      suite->Set("AllowPairingIndex", suite->String("PairingIndex").value_or(""));
    });
  };
  auto pairingWindowOpen = [&] {
    bool open = false;
    MainQueue::Shared().sync([&] { open = hub->App().IsOpen("myQRCode"); });
    return open;
  };

  std::string pairingKey;
  auto script = std::async(std::launch::async, [&] {
    ScriptedHeadset headset;
    ASSERT_TRUE(ConnectWhenListening(headset, ports.hubTcp));
    ExpectPairRequired(headset);

    ASSERT_TRUE(headset.Send(hubtype::kPairingIndexRequest, 0, R"({"SN":"SN-E2E","PairingIndex":"1357","Key":"PIDX000001"})"));
    auto reply = headset.Expect(hubtype::kCommandResponse, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Text(), R"({"CmdKey":"PIDX000001","ErrorCode":0,"Message":"Success"})");
    for (int i = 0; i < 200 && !pairingWindowOpen(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pairingWindowOpen()) << "the pairing index did not open the pairing window";
    pressPair();
    auto login = headset.Expect(hubtype::kLoginResponse, 10s);
    ASSERT_TRUE(login);
    auto loginJson = nlohmann::json::parse(login->Text());
    EXPECT_EQ(loginJson["LoginResult"], 0);
    ASSERT_TRUE(loginJson["Key"].is_string());
    pairingKey = loginJson["Key"].get<std::string>();
    headset.Close();

    // Later, with the key it was given.
    ScriptedHeadset again;
    ASSERT_TRUE(ConnectWhenListening(again, ports.hubTcp));
    nlohmann::json keyed{{"SN", "SN-E2E"}, {"Key", pairingKey}, {"ProtocolVersion", 2}};
    ASSERT_TRUE(again.Send(hubtype::kLoginRequest, 0, keyed.dump()));
    auto second = again.Expect(hubtype::kLoginResponse, 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(nlohmann::json::parse(second->Text())["LoginResult"], 0);
    ASSERT_TRUE(again.Expect(hubtype::kServiceStatus, 10s));

    // Streaming selected: the record names the desk channel's ports.
    ASSERT_TRUE(again.Send(hubtype::kTargetServiceJson, 0, R"({"TargetService":3,"CmdKey":"TS01"})"));
    auto selected = again.Expect(hubtype::kTargetServiceResponse, 10s);
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->Text(), R"({"CmdKey":"TS01","Result":0,"Message":"Successed"})");
    auto record = again.Expect(hubtype::kServiceStatus, 10s);
    ASSERT_TRUE(record);
    auto expected = ServiceStatusRecord(3, ports.deskTcp, ports.deskUdp);
    EXPECT_EQ(record->payload, std::vector<std::uint8_t>(expected.begin(), expected.end()));

    // From the same address, the desk channel takes it and exchanges keys.
    ScriptedHeadset desk;
    ASSERT_TRUE(ConnectWhenListening(desk, ports.deskTcp));
    ASSERT_TRUE(desk.Send(desk::KX_DATA_TYPE_REQUEST_PUBLIC_KEY, 0, std::string_view()));
    auto publicKey = desk.Expect(desk::KX_DATA_TYPE_PUBLIC_KEY, 10s);
    ASSERT_TRUE(publicKey);
    ASSERT_EQ(publicKey->payload.size(), 16u);
    auto block = testing::WrapKeys({0x11, 0x2233, 0x445566}, wire::ReadUInt64(publicKey->payload.data()),
                              wire::ReadUInt64(publicKey->payload.data() + 8));
    ASSERT_TRUE(desk.Send(desk::KX_DATA_TYPE_KEY_BLOCK, 0, block.data(), block.size()));
    EXPECT_TRUE(desk.Expect(desk::KX_DATA_TYPE_KEYS_RECEIVED, 10s));
    desk.Close();
    again.Close();
  });

  QElapsedTimer timer;
  timer.start();
  while (script.wait_for(0ms) != std::future_status::ready && timer.elapsed() < 90000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_EQ(script.wait_for(0ms), std::future_status::ready) << "the script did not finish";
  script.get();

  HubApplication::Shutdown();
  ASSERT_FALSE(pairingKey.empty());
  std::string logs = ReadAllBelow(dir.Path() / "state");
  EXPECT_NE(logs.find("(ULMOHubManager) Start UlmoDesk Server."), std::string::npos);
  EXPECT_EQ(logs.find(pairingKey), std::string::npos) << "a log line carries the pairing key";
  // The services' threads run on; the process ends here, as the program does after its loop.
  LeaveTheSoundServerAsFound();
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace ulmo::test
