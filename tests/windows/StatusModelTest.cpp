/*
 * Tests the status model that gathers the headset, connection, version, address and permission
 * values from a settings suite, an interface list, the app version and a package version file into
 * StatusProperties, and the pairing watcher that closes its window. The model reads its sources at
 * creation and on each key change, but applies the values only when MainQueue is pumped, calling
 * the change handler once per applied value. Tables pin down how connect types map to text, how
 * the version file's third line is parsed and which interface address is chosen. Two stress tests
 * destroy models and watchers while a worker thread writes, and expect queued blocks for destroyed
 * objects to do nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <net/if.h>
#include <sys/socket.h>

#include "tests/app/AppLogFixture.h"
#include "tests/foundation/TempFolder.h"
#include "windows/core/CloseView.h"
#include "windows/core/StatusModel.h"

namespace ulmo {
namespace {

using test::AppLogFixture;

class StatusModelTest : public AppLogFixture {
 protected:
  // Every test starts with a package version of 1.0.5, the version that hasClientUpdate compares
  // the headset's client version against.
  void SetUp() override {
    AppLogFixture::SetUp();
    store = SettingsStore::OpenAt(dir.Path(), "suite");
    WriteVersionFile("Name=UlmoDeskClient\nType=apk\nVersion=1.0.5\n");
  }
  void WriteVersionFile(const std::string& text) {
    std::ofstream(dir.Path() / "Version.txt", std::ios::binary) << text;
  }
  // Passing false leaves userDefault unset, so no key is read; the interface list always returns
  // one up-and-running IPv4 address.
  observeStatus::Dependencies Deps(bool withSuite = true) {
    observeStatus::Dependencies deps;
    if (withSuite) deps.userDefault = store;
    deps.listInterfaces = [] {
      return std::optional<std::vector<InterfaceEntry>>(
          std::vector<InterfaceEntry>{{IFF_UP | IFF_RUNNING, AF_INET, "192.168.7.20"}});
    };
    deps.appVersion = [] { return std::optional<std::string>("2.3.4"); };
    deps.versionFile = dir.Path() / "Version.txt";
    return deps;
  }

  test::TempFolder dir;
  std::shared_ptr<SettingsStore> store;
};

TEST_F(StatusModelTest, CreationReadsEveryKeyAndAppliesOnTheMainQueueInOrder) {
  store->Set("ClientStatus", SettingValue{{"DeviceName", "Headset <b>"}});
  store->Set("UlmoDeskClient", SettingValue{{"DataType", 50}, {"VersionName", "1.0.4"}});
  store->Set("ClientConnectType", 4);
  store->Set("Screen Recording Permission", true);
  observeStatus model(Deps());
  // Nothing is applied before the main queue runs; the microphone reads granted until then.
  EXPECT_EQ(model.Properties().appVersion, "0.0");
  EXPECT_TRUE(model.Properties().hasMicPermission);
  int changes = 0;
  model.SetChangeHandler([&] { ++changes; });
  // The handler is set after construction and still counts every value queued at creation, because
  // none of them has run before this Pump.
  MainQueue::Shared().Pump();
  const auto& p = model.Properties();
  EXPECT_EQ(p.ip, "192.168.7.20");
  EXPECT_EQ(p.headsetName, "Headset <b>");
  EXPECT_EQ(p.connectMethod, "USB");
  EXPECT_EQ(p.appVersion, "2.3.4");
  EXPECT_EQ(p.clientVersion, "1.0.4");
  // The client's 1.0.4 is older than the package's 1.0.5, so an update is flagged.
  EXPECT_TRUE(p.hasClientUpdate) << "1.0.4 is older than the package's 1.0.5";
  EXPECT_TRUE(p.hasRecordingPermission);
  EXPECT_FALSE(p.hasMicPermission);
  EXPECT_EQ(changes, 10);
  EXPECT_EQ(g_packageClientVersion.Get(), "1.0.5");
  EXPECT_EQ(Count("(AboutView) Read device name, Headset <b>, from shared user defaults."), 1u);
  EXPECT_EQ(Count("(AboutView) Read Microphone Permission, false, from shared user defaults."), 1u);
}

// Each row sets or removes one key, pumps and checks one property: a connect type given as the
// text "4" or as an unknown number reads as "No connection", a VersionName that is not text gives
// an empty version, and a removed ClientStatus clears the name.
TEST_F(StatusModelTest, ChangeHandlerTable) {
  observeStatus model(Deps());
  MainQueue::Shared().Pump();
  struct Case {
    std::string key;
    std::optional<SettingValue> value;
    std::function<bool(const StatusProperties&)> check;
  };
  const Case cases[] = {
      {"ClientConnectType", 2, [](auto& p) { return p.connectMethod == "Wi-Fi"; }},
      {"ClientConnectType", 4, [](auto& p) { return p.connectMethod == "USB"; }},
      {"ClientConnectType", 7, [](auto& p) { return p.connectMethod == "No connection"; }},
      {"ClientConnectType", "4", [](auto& p) { return p.connectMethod == "No connection"; }},
      {"ClientStatus", SettingValue{{"DeviceName", "Quest"}}, [](auto& p) { return p.headsetName == "Quest"; }},
      {"ClientStatus", std::nullopt, [](auto& p) { return p.headsetName.empty(); }},
      {"UlmoDeskClient", SettingValue{{"VersionName", "1.0.9"}}, [](auto& p) { return p.clientVersion == "1.0.9"; }},
      {"UlmoDeskClient", SettingValue{{"VersionName", 3}}, [](auto& p) { return p.clientVersion.empty(); }},
      {"ServerName", "Desk", [](auto& p) { return p.pcName == "Desk"; }},
      {"Accessibility Permission", true, [](auto& p) { return p.hasAccessibilityPermission; }},
      {"Input Monitoring Permission", true, [](auto& p) { return p.hasKeyboardPermission; }},
      {"Microphone Permission", true, [](auto& p) { return p.hasMicPermission; }},
  };
  for (const auto& c : cases) {
    if (c.value) store->Set(c.key, *c.value);
    else store->Remove(c.key);
    MainQueue::Shared().Pump();
    EXPECT_TRUE(c.check(model.Properties())) << c.key << " = " << (c.value ? c.value->dump() : "removed");
  }
  // A connection change recomputes the update flag against the client version of that moment.
  store->Set("UlmoDeskClient", SettingValue{{"VersionName", "1.0.5"}});
  store->Set("ClientConnectType", 2);
  MainQueue::Shared().Pump();
  EXPECT_FALSE(model.Properties().hasClientUpdate);
}

// Only the interface list and the app version are read, and no key logs; an empty client version
// counts as older than 1.0.5.
TEST_F(StatusModelTest, WithoutTheSuiteOnlyTheNonKeyValuesAreRead) {
  observeStatus model(Deps(false));
  MainQueue::Shared().Pump();
  EXPECT_EQ(model.Properties().ip, "192.168.7.20");
  EXPECT_EQ(model.Properties().appVersion, "2.3.4");
  EXPECT_EQ(model.Properties().connectMethod, "");
  EXPECT_TRUE(model.Properties().hasClientUpdate) << "an empty client version is older";
  EXPECT_EQ(Count("Read connect type"), 0u);
}

// The version comes from the file's third line, with "Version=" stripped when present; CR LF
// counts as a single break, and CR, LF, NEL, LS, VT and FF each end a line. For example,
// "a\n\r\nVersion=7" splits into "a", "" and "Version=7", giving 7, while a text of fewer than
// three lines gives nullopt.
TEST_F(StatusModelTest, PackageVersionFileTable) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"a\nb\nVersion=1.2.3\n", "1.2.3"},
      {"a\nb\n1.2.3", "1.2.3"},                  // without the prefix, the whole line
      {"a\r\nb\r\nVersion=3\r\n", "3"},  // CR LF is one break
      {"a\rb\rVersion=6", "6"},
      {"a\n\r\nVersion=7", "7"},  // LF then CR LF: an empty second line
      {"a\xc2\x85" "b\xe2\x80\xa8Version=4", "4"},  // NEL and LS break lines too
      {"a\vb\fVersion=5", "5"},
      {"a\nb", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageVersionFromText(c.text), c.version) << c.text;
}

// When the version file cannot be read, the global package version keeps its earlier 9.9 and no
// update is flagged.
TEST_F(StatusModelTest, UnreadableVersionFileKeepsTheEarlierValues) {
  g_packageClientVersion.Set("9.9");
  WriteVersionFile("a\nb\nVersion=\xff\xfe");
  observeStatus model(Deps());
  MainQueue::Shared().Pump();
  EXPECT_EQ(g_packageClientVersion.Get(), "9.9");
  EXPECT_FALSE(model.Properties().hasClientUpdate);
}

// The expected results fit picking the first entry that is up, running, not loopback, AF_INET and
// with an address text; when there is none, the result is empty.
TEST_F(StatusModelTest, IPSelectionTable) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  struct Case {
    std::vector<InterfaceEntry> entries;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{{up | IFF_LOOPBACK, AF_INET, "127.0.0.1"}, {up, AF_INET, "10.0.0.2"}}, "10.0.0.2"},
      {{{up, AF_INET6, "fe80::1%eth0"}, {up, AF_INET, "10.0.0.3"}}, "10.0.0.3"},
      {{{IFF_UP, AF_INET, "10.0.0.4"}, {up, AF_INET, "10.0.0.5"}}, "10.0.0.5"},   // not running
      {{{up, AF_PACKET, "x"}, {up, 0, std::nullopt}, {up, AF_INET, std::nullopt}}, ""},
      {{{up, AF_INET, "10.0.0.6"}, {up, AF_INET, "10.0.0.7"}}, "10.0.0.6"},       // the first
  };
  for (const auto& c : cases) EXPECT_EQ(SelectIPv4Address(c.entries), c.expected);
  // The real list never yields a text with a colon.
  if (auto real = ListInterfaceAddresses()) {
    EXPECT_EQ(SelectIPv4Address(*real).find(':'), std::string::npos);
  }
}

// A failed re-query leaves the address from the earlier successful read in place.
TEST_F(StatusModelTest, FailedInterfaceQueryKeepsTheAddress) {
  auto deps = Deps();
  bool fail = false;
  deps.listInterfaces = [&]() -> std::optional<std::vector<InterfaceEntry>> {
    if (fail) return std::nullopt;
    return std::vector<InterfaceEntry>{{IFF_UP | IFF_RUNNING, AF_INET, "10.1.1.1"}};
  };
  observeStatus model(deps);
  MainQueue::Shared().Pump();
  fail = true;
  model.ReadIPAddress();
  MainQueue::Shared().Pump();
  EXPECT_EQ(model.Properties().ip, "10.1.1.1");
}

// Writers on another thread while models come and go: no observer runs on a destroyed model and
// no queued write touches one (run under ASan and TSan).
TEST_F(StatusModelTest, WrittenFromAWorkerAndDestroyedMidWrite) {
  std::atomic<bool> stop{false};
  // The worker writes three keys and reads the global version without pause, so observers fire on
  // its thread while the main thread creates, pumps and destroys models.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      store->Set("ClientConnectType", i % 2 ? 4 : 2);
      store->Set("ClientStatus", SettingValue{{"DeviceName", "H" + std::to_string(i)}});
      store->Set("Microphone Permission", i % 2 == 0);
      g_packageClientVersion.Get();
    }
  });
  for (int round = 0; round < 60; ++round) {
    auto model = std::make_unique<observeStatus>(Deps());
    int changes = 0;
    model->SetChangeHandler([&] { ++changes; });
    MainQueue::Shared().Pump();
    // The model is destroyed while the worker may already have queued blocks for it.
    model.reset();
    MainQueue::Shared().Pump();  // blocks queued for the gone model run as no-ops
  }
  stop = true;
  writer.join();
  MainQueue::Shared().Pump();
}

}  // namespace
}  // namespace ulmo

namespace ulmo {
namespace {

// The pairing window's watcher: only the empty text closes, on the main queue, and never after the
// watcher is gone, even while another thread writes.
TEST_F(StatusModelTest, CloseViewClosesOnEmptyIndexOnlyWhileAlive) {
  int closes = 0;
  {
    CloseView watcher(store, [&] { ++closes; });
    std::thread([&] {
      // Of these four writes, only the empty text should close the window; the text "1357", the
      // removal and the number 0 must not.
      store->Set("PairingIndex", "1357");
      store->Remove("PairingIndex");
      store->Set("PairingIndex", 0);
      store->Set("PairingIndex", "");
    }).join();
    EXPECT_EQ(closes, 0) << "the close waits for the main queue";
    MainQueue::Shared().Pump();
    EXPECT_EQ(closes, 1);
    // The removal is logged once, with its value shown as nil.
    EXPECT_EQ(Count("(QRCodeView) Changed on key: PairingIndex, value: nil"), 1u);
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) store->Set("PairingIndex", "");
  });
  // Watchers come and go while the worker keeps writing the empty text, which queues closes; once
  // pumped, closes queued for destroyed watchers must not reach the counter.
  for (int i = 0; i < 50; ++i) {
    auto watcher = std::make_unique<CloseView>(store, [&] { ++closes; });
    std::this_thread::yield();
    watcher.reset();
  }
  stop = true;
  writer.join();
  int before = closes;
  MainQueue::Shared().Pump();
  EXPECT_EQ(closes, before) << "closes queued for watchers that are gone do nothing";
}

}  // namespace
}  // namespace ulmo
