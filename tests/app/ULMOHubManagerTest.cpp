// The state object: start-up reads, the agreement poll and the change handler over its nine keys.
#include <atomic>
#include <thread>

#include "app/core/AppConfig.h"
#include "app/core/ULMOHubManager.h"
#include "tests/app/AppLogFixture.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;

// Each test gets a store in a temp folder under the app-group suite with an update address set, so
// start-up issues exactly one request to the recording fake.
class ULMOHubManagerTest : public AppLogFixture {
 protected:
  void SetUp() override {
    AppLogFixture::SetUp();
    store = SettingsStore::OpenAt(dir.Path(), kAppGroupSuite);
    // Only its value matters: the requests go to the recording fake.
    store->Set(kUpdateServiceAddressKey, "https://127.0.0.1");
  }
  // The manager is destroyed first, so the base tear-down's final pump runs with it already gone,
  // which is the case the subscriber test relies on.
  void TearDown() override {
    manager.reset();
    SettingsStore::ForgetAllForTests();
    AppLogFixture::TearDown();
  }

  // The fake httpGet records the URL and never calls back, so no answer ever arrives. startServers
  // only counts calls. The 10ms poll interval keeps the agreement poll quick. The pump runs the
  // start-up work queued on the main queue, so its reads are visible as soon as Make returns.
  void Make() {
    ULMOHubManager::Dependencies deps;
    deps.settings = store;
    deps.mainQueue = &MainQueue::Shared();
    deps.startServers = [this] { ++starts; };
    // requests and routes share a mutex with RequestCount and Routes, so the test thread can read
    // them while the manager's callbacks may be writing.
    deps.httpGet = [this](std::string url, std::function<void(const HttpAnswer&)>) {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(url));
    };
    deps.openRoute = [this](const std::string& route) {
      std::lock_guard lock(mutex);
      routes.push_back(route);
    };
    deps.setupLogger = [] {};
    deps.shortVersion = "1.0.0";
    deps.pollInterval = 10ms;
    manager = std::make_unique<ULMOHubManager>(std::move(deps));
    MainQueue::Shared().Pump();
  }
  // Writes from another thread, as the hub server's transports do, then runs the main queue.
  void WriteFromWorker(const std::string& key, SettingValue value) {
    std::thread writer([&] { store->Set(key, value); });
    writer.join();
    MainQueue::Shared().Pump();
  }
  // Checks every 2ms until the limit; it returns false on timeout, so the ASSERT fails instead of
  // the test hanging.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::size_t RequestCount() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
  std::vector<std::string> Routes() {
    std::lock_guard lock(mutex);
    return routes;
  }

  TempFolder dir;
  std::shared_ptr<SettingsStore> store;
  std::unique_ptr<ULMOHubManager> manager;
  // Atomic because WaitFor reads it while the manager may be starting the servers from the poll.
  std::atomic<int> starts{0};
  std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<std::string> routes;
};

// Start-up logs the version, then the four permissions, the pc name, the connect type and the
// connection state. With only Screen Recording granted, the permission issue is true. The start-up
// line reads "Computer name: Desk PC", without the space before the colon that the change
// handler's line has.
TEST_F(ULMOHubManagerTest, StartUpReadsTheStoredStateInOrder) {
  store->Set("ServerName", "Desk PC");
  store->Set("Screen Recording Permission", true);
  store->Set("UserAgreement", "NO");
  Make();
  EXPECT_EQ(manager->pcName(), "Desk PC");
  EXPECT_EQ(manager->connectMethod(), "No connection");
  EXPECT_EQ(manager->connectedDeviceName(), "Computer name: Desk PC");
  EXPECT_TRUE(manager->hasRecordingPermission());
  EXPECT_FALSE(manager->hasKeyboardPermission());
  EXPECT_TRUE(manager->hasPermissionIssue());
  EXPECT_EQ(RequestCount(), 1u);
  auto lines = Lines();
  // Only the first eight lines are compared, because with "NO" stored the poll keeps adding
  // postpone lines after them.
  std::vector<std::string> first(lines.begin(), lines.begin() + 8);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "UlmoHub version 1.0.0",
                       "(ULMOHubManager) Read Input Monitoring Permission, false, from shared user defaults.",
                       "(ULMOHubManager) Read Screen Recording Permission, true, from shared user defaults.",
                       "(ULMOHubManager) Read Accessibility Permission, false, from shared user defaults.",
                       "(ULMOHubManager) Read Microphone Permission, false, from shared user defaults.",
                       "(ULMOHubManager) Read pc name (ServerName), Desk PC, from shared user defaults.",
                       "(ULMOHubManager) Read connect type, 0, from shared user defaults.",
                       "(ULMOHubManager) Not connection"}));
  // Counted rather than placed, since this line can come after the poll's lines.
  EXPECT_EQ(Count("(ULMOHubManager) Has permission issue? true"), 1u);
}

// A ClientConnectType of 4 left in the store from an earlier run reads as USB at start-up, with
// the stored device name on the line.
TEST_F(ULMOHubManagerTest, AStoredConnectionFromAnEarlierRunShowsItsMethod) {
  store->Set("ClientConnectType", 4);
  store->Set("DeviceName", "Headset");
  Make();
  EXPECT_EQ(manager->connectMethod(), "USB");
  EXPECT_EQ(manager->connectedDeviceName(), "Computer name: Headset");
  EXPECT_EQ(Count("(ULMOHubManager) USB connected"), 1u);
}

// Three postpone lines show the poll ran repeatedly without starting anything. After "YES"
// appears, the servers start once. The 60ms wait covers about six poll intervals with no second
// start, so polling stops after starting.
TEST_F(ULMOHubManagerTest, TheAgreementPollStartsTheServersOnceWhenYesAppears) {
  Make();
  ASSERT_TRUE(WaitFor([&] { return Count("(ULMOHubManager) Postpone start UlmoDesk Server.") >= 3; }));
  EXPECT_EQ(starts.load(), 0);
  store->Set("UserAgreement", "YES");
  ASSERT_TRUE(WaitFor([&] { return starts.load() == 1; }));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(Count("(ULMOHubManager) Start UlmoDesk Server."), 1u);
}

// With "YES" already stored, the servers start without a single postpone line.
TEST_F(ULMOHubManagerTest, AnAgreementGivenBeforeStartStartsAtOnce) {
  store->Set("UserAgreement", "YES");
  Make();
  ASSERT_TRUE(WaitFor([&] { return starts.load() == 1; }));
  EXPECT_EQ(Count("Postpone"), 0u);
}

// "yes", "NO" and "YES " with a trailing space all keep postponing. Each round builds a new
// manager over the same store and clears the log afterwards.
TEST_F(ULMOHubManagerTest, OnlyExactlyYesCounts) {
  for (const char* answer : {"yes", "NO", "YES "}) {
    store->Set("UserAgreement", answer);
    Make();
    ASSERT_TRUE(WaitFor([&] { return Count("Postpone") >= 2; }));
    EXPECT_EQ(starts.load(), 0) << answer;
    manager.reset();
    log->Clear();
  }
}

// Traced through the cases: a non-empty PairingIndex opens the QR route and an empty one opens
// nothing. Each ClientConnectType write makes one new request; 4 reads as USB, 2 as Wi-Fi, and 0
// or a non-number as No connection. ServerName and DeviceName change the stored names but not the
// line, until the next USB change shows "Connected : Headset (USB)". AllowPairingIndex is only
// logged.
TEST_F(ULMOHubManagerTest, TheChangeHandlerActsOnEachKey) {
  store->Set("ServerName", "PC");
  // Agreed: no poll lines come between the lines checked here.
  store->Set("UserAgreement", "YES");
  Make();
  // Waits for the one start, so no start line lands among the lines each case checks.
  ASSERT_TRUE(WaitFor([&] { return Count("Start UlmoDesk Server.") == 1; }));
  log->Clear();
  struct Case {
    std::string key;
    SettingValue value;
    std::vector<std::string> routes;
    std::size_t newRequests;
    std::string method;
    std::string line;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"PairingIndex", "2468", {"myApp://myQRCode"}, 0, "No connection", "Computer name: PC", ""},
      {"PairingIndex", "", {}, 0, "No connection", "Computer name: PC", ""},
      {"ClientConnectType", 4, {}, 1, "USB", "Connected :  (USB)", "(ULMOHubManager) USB connected"},
      {"ClientConnectType", 2, {}, 1, "Wi-Fi", "Connected :  (Wi-Fi)", "(ULMOHubManager) Wifi connected"},
      {"ClientConnectType", 0, {}, 1, "No connection", "Computer name : PC", "(ULMOHubManager) No connection"},
      {"ClientConnectType", "four", {}, 1, "No connection", "Computer name : PC", "(ULMOHubManager) No connection"},
      // A new name reaches pcName; the line keeps its text until the next connection change.
      {"ServerName", "Other PC", {}, 0, "No connection", "Computer name : PC", ""},
      {"DeviceName", "Headset", {}, 0, "No connection", "Computer name : PC", ""},
      {"ClientConnectType", 4, {}, 1, "USB", "Connected : Headset (USB)", "(ULMOHubManager) USB connected"},
      {"AllowPairingIndex", "2468", {}, 0, "USB", "Connected : Headset (USB)", ""},
  };
  for (const Case& c : cases) {
    // dump() renders any value type, so the trace shows strings and numbers alike.
    SCOPED_TRACE(c.key + " = " + c.value.dump());
    log->Clear();
    std::size_t before = RequestCount();
    {
      std::lock_guard lock(mutex);
      routes.clear();
    }
    WriteFromWorker(c.key, c.value);
    EXPECT_EQ(Routes(), c.routes);
    EXPECT_EQ(RequestCount() - before, c.newRequests);
    EXPECT_EQ(manager->connectMethod(), c.method);
    EXPECT_EQ(manager->connectedDeviceName(), c.line);
    auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    // The first line is always the change line; a string value appears as is, and any other value
    // as its JSON text, for example 4 as "4".
    EXPECT_EQ(lines[0], "(ULMOHubManager) Changed on key: " + c.key + ", value: " +
                            (c.value.is_string() ? c.value.get<std::string>() : c.value.dump()));
    if (!c.logged.empty()) {
      EXPECT_EQ(Count(c.logged), 1u);
    }
    // Only the permission keys and unknown keys recompute the permission issue.
    EXPECT_EQ(Count("Has permission issue"), 0u);
  }
  // The names written in the table persist after the later connection changes.
  EXPECT_EQ(manager->pcName(), "Other PC");
  EXPECT_EQ(manager->headsetName(), "Headset");
}

// With no update service configured there is nothing to ask: no request at start, at a connection
// change or when the menu asks again, and one line at start that says why.
TEST_F(ULMOHubManagerTest, WithoutAnUpdateServiceNoRequestIsMadeAndOneLineSaysSo) {
  // Without an address, the manager has no service to ask.
  store->Remove(kUpdateServiceAddressKey);
  Make();
  WriteFromWorker("ClientConnectType", 4);
  // Also asks on the menu's behalf, which must make no request either.
  manager->GetDownloadInfo();
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_FALSE(manager->hasUpdate());
  EXPECT_EQ(Count("(ULMOHubManager) Update checks are off: no update service is configured (setting "
                  "\"UpdateServiceAddress\")."),
            1u);
}

// The issue stays true until the last of the four keys is granted, and it clears only then.
TEST_F(ULMOHubManagerTest, PermissionKeysRecomputeTheIssue) {
  Make();
  const char* keys[] = {"Input Monitoring Permission", "Screen Recording Permission", "Accessibility Permission",
                        "Microphone Permission"};
  for (const char* key : keys) {
    EXPECT_TRUE(manager->hasPermissionIssue()) << key;
    WriteFromWorker(key, true);
  }
  EXPECT_FALSE(manager->hasPermissionIssue());
  EXPECT_TRUE(manager->hasKeyboardPermission() && manager->hasRecordingPermission() &&
              manager->hasAccessibilityPermission() && manager->hasMicPermission());
  log->Clear();
  // A value that is not a Boolean counts as false.
  WriteFromWorker("Microphone Permission", "yes");
  EXPECT_FALSE(manager->hasMicPermission());
  EXPECT_TRUE(manager->hasPermissionIssue());
  EXPECT_EQ(Count("(ULMOHubManager) Has permission issue? true"), 1u);
}

// After Unsubscribe, a write from another thread queues work that only runs after the manager is
// destroyed. The pump runs that work, and a later write on the test thread logs no change line, so
// the manager no longer listens to the store once it is gone.
TEST_F(ULMOHubManagerTest, SubscribersHearChangesAndNothingArrivesAfterTheObjectIsGone) {
  Make();
  int told = 0;
  auto id = manager->Subscribe([&] { ++told; });
  WriteFromWorker("ClientConnectType", 2);
  EXPECT_GE(told, 1);
  manager->Unsubscribe(id);
  // Work queued for the main queue outlives the object; it must do nothing.
  std::thread writer([&] { store->Set("ServerName", "late"); });
  writer.join();
  manager.reset();
  MainQueue::Shared().Pump();
  log->Clear();
  store->Set("ClientConnectType", 4);
  EXPECT_EQ(Count("Changed on key"), 0u);
}

}  // namespace
}  // namespace ulmo::test
