/*
 * Exercises SettingsStore, which keeps one instance per folder and suite and saves it to a JSON
 * file, together with SystemSettings, which writes through a store and logs one line per write.
 * SetUp hangs a MemoryLogger on the shared LogRouter so the tests can read those lines back.
 * ForgetAllForTests drops the remembered instances, so the next OpenAt reads the file from disk as
 * a restarted program would. The tests cover value formatting and persistence, reader defaults,
 * observers across threads and removal, corrupt or unreadable files, folder and file modes,
 * skipped unchanged writes, rejected names and concurrent writers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "foundation/log/Log.h"
#include "foundation/log/LogRouter.h"
#include "foundation/runtime/Thread.h"
#include "foundation/settings/SettingsStore.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo {
namespace {

using namespace std::chrono_literals;

// The suite names a folder under the root; the store's file sits at root/suite/settings.json.
constexpr const char* kSuite = "N3RQ7LDX2K.group.com.zyl.ulmohub";

class SettingsTest : public ::testing::Test {
 protected:
  // Starts every test with no remembered stores and registers mem with every flag bit set, so the
  // info and error records the tests check both reach it.
  void SetUp() override {
    SettingsStore::ForgetAllForTests();
    LogRouter::Shared().AddLogger(mem, 0xFFFFFFFF);
  }
  // Removing the loggers keeps the shared router from holding this test's mem into the next test.
  void TearDown() override {
    LogRouter::Shared().RemoveAllLoggers();
    SettingsStore::ForgetAllForTests();
  }
  std::shared_ptr<SettingsStore> Open() { return SettingsStore::OpenAt(dir.Path(), kSuite); }
  // Dropping the remembered instance makes the next Open build a store from the file alone.
  void Restart() { SettingsStore::ForgetAllForTests(); }

  test::TempFolder dir;
  std::shared_ptr<MemoryLogger> mem = std::make_shared<MemoryLogger>();
};

TEST_F(SettingsTest, EachWriterStoresItsValueAndLogsTheExactLine) {
  auto store = Open();
  ASSERT_TRUE(store);
  SystemSettings settings(store);
  struct Case {
    std::function<void()> write;
    std::string key;
    SettingValue stored;
    std::string line;
  };
  // Each row pairs a writer call with the value stored and its exact log text. WriteAny wraps the
  // value in Optional(...), and strings written through it are quoted with inner quotes escaped.
  // Dictionaries print as ["key": value] and the empty one as [:], 1.0 keeps its decimal point,
  // and an empty string leaves a trailing space.
  std::vector<Case> cases = {
      {[&] { settings.WriteBool("Microphone Permission", true); }, "Microphone Permission", true,
       "Update Microphone Permission to true"},
      {[&] { settings.WriteBool("SkipPermission", false); }, "SkipPermission", false,
       "Update SkipPermission to false"},
      {[&] { settings.WriteString("PairingIndex", ""); }, "PairingIndex", "", "Update PairingIndex to "},
      {[&] { settings.WriteString("UserAgreement", "YES"); }, "UserAgreement", "YES",
       "Update UserAgreement to YES"},
      {[&] { settings.WriteInt("ClientConnectType", 4); }, "ClientConnectType", 4,
       "Update ClientConnectType to 4"},
      {[&] { settings.WriteInt64("ProtocolVersion", -9000000000LL); }, "ProtocolVersion", -9000000000LL,
       "Update ProtocolVersion to -9000000000"},
      {[&] { settings.WriteAny("ServerName", SettingValue("Desk \"A\"")); }, "ServerName", "Desk \"A\"",
       "Update ServerName to Optional(\"Desk \\\"A\\\"\")"},
      {[&] { settings.WriteAny("Count", SettingValue(3)); }, "Count", 3, "Update Count to Optional(3)"},
      {[&] { settings.WriteDictionary("ClientStatus", SettingValue{{"DeviceName", "Q"}}); }, "ClientStatus",
       SettingValue{{"DeviceName", "Q"}}, "Update ClientStatus to [\"DeviceName\": \"Q\"]"},
      {[&] { settings.WriteDictionary("Empty", SettingValue::object()); }, "Empty", SettingValue::object(),
       "Update Empty to [:]"},
      {[&] { settings.WriteValue("Ratio", 1.0); }, "Ratio", 1.0, "Update Ratio to 1.0"},
      {[&] { settings.WriteValue("List", SettingValue::array({"a", 2, true})); }, "List",
       SettingValue::array({"a", 2, true}), "Update List to [\"a\", 2, true]"},
  };
  for (const auto& c : cases) {
    mem->Clear();
    c.write();
    EXPECT_EQ(store->Object(c.key), c.stored) << c.key;
    auto records = mem->Records();
    ASSERT_EQ(records.size(), 1u) << c.key;
    EXPECT_EQ(records[0].body, c.line);
    EXPECT_EQ(records[0].flag, HubFlag(LogLevel::info));
  }
}

TEST_F(SettingsTest, WriteAnyWithoutValueRemovesTheKey) {
  auto store = Open();
  SystemSettings settings(store);
  settings.WriteString("ServerName", "Desk");
  mem->Clear();
  settings.WriteAny("ServerName", std::nullopt);
  EXPECT_FALSE(store->Object("ServerName"));
  EXPECT_EQ(mem->Lines(), std::vector<std::string>{"Update ServerName to nil"});
}

TEST_F(SettingsTest, WithoutAStoreEveryWriteLogsOneErrorAndStoresNothing) {
  // With a null store each of the three writes logs one error record with the fixed text, and
  // nothing is stored or thrown.
  SystemSettings settings(nullptr);
  settings.WriteBool("a", true);
  settings.WriteString("b", "x");
  settings.WriteAny("c", std::nullopt);
  auto records = mem->Records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.body, "Unable to write varibale");
    EXPECT_EQ(r.flag, HubFlag(LogLevel::error));
  }
}

TEST_F(SettingsTest, ValuesSurviveARestart) {
  // Mixes every JSON kind: a null nested in a dictionary, INT64_MIN, a double with no exact binary
  // form, non-ASCII text and an array. A key set and then removed must stay absent after the
  // restart.
  SettingValue dictionary = {{"DeviceName", "Quest"}, {"Battery", 81}, {"Nested", {{"x", nullptr}}}};
  {
    auto store = Open();
    store->Set("text", "héllo");
    store->Set("flag", true);
    store->Set("big", INT64_MIN);
    store->Set("real", 0.1);
    store->Set("dict", dictionary);
    store->Set("list", SettingValue::array({1, "two", 3.5}));
    store->Set("gone", 1);
    store->Remove("gone");
  }
  Restart();
  auto store = Open();
  EXPECT_EQ(store->String("text"), "héllo");
  EXPECT_TRUE(store->Bool("flag"));
  EXPECT_EQ(store->Integer("big"), INT64_MIN);
  EXPECT_EQ(store->Object("real"), SettingValue(0.1));
  EXPECT_EQ(store->Dictionary("dict"), dictionary);
  EXPECT_EQ(store->Object("list"), SettingValue::array({1, "two", 3.5}));
  EXPECT_FALSE(store->Object("gone"));
  // Only the settings file remains: no temporary left behind.
  std::vector<std::string> names;
  // Lists the suite folder, so any file the save left beside settings.json would show up.
  for (const auto& e : std::filesystem::directory_iterator(store->FilePath().parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{store->FilePath().filename().string()});
}

TEST_F(SettingsTest, ReadersGiveDefaultsForMissingOrMistypedKeys) {
  auto store = Open();
  EXPECT_EQ(store->String("none"), std::nullopt);
  EXPECT_EQ(store->Integer("none"), 0);
  EXPECT_FALSE(store->Bool("none"));
  EXPECT_EQ(store->Dictionary("none"), std::nullopt);
  // A mistyped value gives the same default as a missing one, except Bool, which reads true from
  // the string YES and from the number 7.
  store->Set("text", "YES");
  EXPECT_EQ(store->Dictionary("text"), std::nullopt);
  EXPECT_TRUE(store->Bool("text"));
  store->Set("number", 7);
  EXPECT_EQ(store->String("number"), std::nullopt);
  EXPECT_TRUE(store->Bool("number"));
}

TEST_F(SettingsTest, ObserverSeesWritesThroughAnotherHandleOnTheWritersThread) {
  auto watching = Open();
  // A path with a trailing "." still names the same folder and gets the same instance, so the
  // observer added through one handle hears writes made through the other.
  auto writing = SettingsStore::OpenAt(dir.Path() / "." , kSuite);
  ASSERT_EQ(watching.get(), writing.get());
  struct Call {
    std::optional<SettingValue> oldValue, newValue;
    long thread;
  };
  std::vector<Call> calls;
  std::mutex m;
  auto id = watching->AddObserver("AllowPairingIndex", [&](const auto& o, const auto& n) {
    std::lock_guard lock(m);
    calls.push_back({o, n, CurrentThreadId()});
  });
  SystemSettings settings(writing);
  long writer = 0;
  // Three calls are expected: the write to Other does not reach this key's observer, while the
  // empty string and the removal each do. Each call has its old and new values and runs on the
  // writing thread before the write returns.
  std::thread t([&] {
    writer = CurrentThreadId();
    settings.WriteString("AllowPairingIndex", "12");
    settings.WriteString("Other", "x");
    settings.WriteString("AllowPairingIndex", "");
    writing->Remove("AllowPairingIndex");
  });
  t.join();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].oldValue, std::nullopt);
  EXPECT_EQ(calls[0].newValue, SettingValue("12"));
  EXPECT_EQ(calls[1].oldValue, SettingValue("12"));
  EXPECT_EQ(calls[1].newValue, SettingValue(""));
  EXPECT_EQ(calls[2].oldValue, SettingValue(""));
  EXPECT_EQ(calls[2].newValue, std::nullopt);
  for (const auto& c : calls) EXPECT_EQ(c.thread, writer);

  watching->RemoveObserver(id);
  writing->Set("AllowPairingIndex", "13");
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(SettingsTest, AnObserverIsNotCalledOnceItsRemovalHasReturned) {
  // Owners remove their observers when they go away, while other threads may be writing the key.
  auto store = Open();
  // The first observer blocks inside its first call, holding the writer's Set open while the main
  // thread removes both observers.
  std::latch started(1), release(1);
  std::atomic<int> firstCalls{0}, secondCalls{0};
  std::atomic<bool> firstRunning{false};
  auto first = store->AddObserver("ServerName", [&](const auto&, const auto&) {
    firstRunning = true;
    if (++firstCalls == 1) {
      started.count_down();
      release.wait();
    }
    firstRunning = false;
  });
  auto second = store->AddObserver("ServerName", [&](const auto&, const auto&) { ++secondCalls; });
  std::thread writer([&] { store->Set("ServerName", "A"); });
  started.wait();
  // The writer has taken both observers already; the second is removed before its turn comes.
  store->RemoveObserver(second);
  std::atomic<bool> firstRemoved{false}, runningWhenRemoved{false};
  // Removing the first observer must wait for its running call to end; the 50 ms sleep gives a
  // removal that did not wait time to return.
  std::thread remover([&] {
    store->RemoveObserver(first);
    runningWhenRemoved = firstRunning.load();
    firstRemoved = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(firstRemoved) << "removal returned while the observer was still running";
  release.count_down();
  remover.join();
  writer.join();
  EXPECT_FALSE(runningWhenRemoved);
  EXPECT_EQ(secondCalls, 0);
  // Once removed, the first observer gets no call for this write, so its count stays at one.
  store->Set("ServerName", "B");
  EXPECT_EQ(firstCalls, 1);

  // An observer may remove itself from inside its own call.
  SettingsStore::ObserverId self = 0;
  int selfCalls = 0;
  // self is captured by reference, so the call sees the id assigned once AddObserver has returned.
  // Removing from inside the call must not block, and the write of D calls nothing.
  self = store->AddObserver("ServerName", [&](const auto&, const auto&) {
    ++selfCalls;
    store->RemoveObserver(self);
  });
  store->Set("ServerName", "C");
  store->Set("ServerName", "D");
  EXPECT_EQ(selfCalls, 1);
}

TEST_F(SettingsTest, ObserverThatWritesAndReadsTheStoreDoesNotDeadlock) {
  auto store = Open();
  std::optional<SettingValue> seenByChained;
  // The observer writes one key and reads another from inside the outer Set; the chained observer
  // has run before that Set returns.
  store->AddObserver("PairingIndex", [&](const auto&, const auto& n) {
    // Reacting to one key by writing another, as the pairing flow does.
    if (n && n->is_string() && !n->template get<std::string>().empty()) {
      store->Set("AllowPairingIndex", store->String("PairingIndex").value_or(""));
    }
  });
  store->AddObserver("AllowPairingIndex", [&](const auto&, const auto& n) { seenByChained = n; });
  store->Set("PairingIndex", "7");
  EXPECT_EQ(seenByChained, SettingValue("7"));
  EXPECT_EQ(store->String("AllowPairingIndex"), "7");
}

TEST_F(SettingsTest, CorruptFileIsMovedAsideAndTheStoreStartsEmpty) {
  std::filesystem::create_directories(dir.Path() / kSuite);
  auto file = dir.Path() / kSuite / "settings.json";
  // Cut off mid-object, so it cannot parse as JSON.
  const std::string garbage = "{\"UserAgreement\": \"YES\", trunc";
  std::ofstream(file) << garbage;

  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->String("UserAgreement"), std::nullopt);
  auto records = mem->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flag, HubFlag(LogLevel::error));
  // One error record naming where the file was moved; the old value is not loaded.
  EXPECT_NE(records[0].body.find("moved to"), std::string::npos) << records[0].body;

  // The unreadable text is kept beside the new file.
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0]);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, garbage);

  // The fresh file takes new writes and reads back after a restart.
  store->Set("UserAgreement", "NO");
  Restart();
  EXPECT_EQ(Open()->String("UserAgreement"), "NO");
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Corrupt copies are recognised by the ".corrupt-" marker in their names.
std::vector<std::filesystem::path> CorruptCopies(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) copies.push_back(e.path());
  }
  return copies;
}

// Only a file read in full that is not JSON is corrupt. One that cannot be opened or read (the
// descriptor table full, a disk error, a file gone under the reader) is kept, is not saved over,
// and is read again once it can be.
TEST_F(SettingsTest, OnlyAFileReadInFullThatFailsToParseIsMovedAside) {
  const std::string good = R"({"UserAgreement":"YES","ServerName":"desk"})";
  struct Case {
    const char* name;
    std::string contents;
    const char* failingStage;  // nullptr: the file reads normally
    int error;
    bool moved;
  } cases[] = {
      {"unreadable", good, "open", EACCES, false},
      {"descriptor table full", good, "open", EMFILE, false},
      {"vanished mid-read", good, "read", ESTALE, false},
      {"truncated", good.substr(0, good.size() / 2), nullptr, 0, true},
      {"not JSON", "\x01\x02 settings", nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder root;
    std::filesystem::create_directories(root.Path() / kSuite);
    auto file = root.Path() / kSuite / "settings.json";
    std::ofstream(file) << c.contents;
    std::string stage = c.failingStage ? c.failingStage : "";
    // The hook gets the stage being done and returns the errno to fake for it, or 0 for a normal
    // read; only the case's own stage fails.
    SettingsStore::SetReadFaultForTests([&](std::string_view at) { return at == stage ? c.error : 0; });
    // Forgetting after the hook is set makes OpenAt read the file under the faked error.
    SettingsStore::ForgetAllForTests();
    mem->Clear();
    auto store = SettingsStore::OpenAt(root.Path(), kSuite);
    ASSERT_TRUE(store);
    SystemSettings settings(store);
    settings.WriteString("PairingIndex", "12");
    mem->Lines();

    EXPECT_EQ(CorruptCopies(file.parent_path()).size(), c.moved ? 1u : 0u);
    // A file read in full but not parsable is copied aside byte for byte, and the new file holds
    // the write but not the old keys.
    if (c.moved) {
      EXPECT_EQ(ReadFile(CorruptCopies(file.parent_path())[0]), c.contents);
      EXPECT_EQ(ReadFile(file).find("UserAgreement"), std::string::npos);
      EXPECT_NE(ReadFile(file).find("PairingIndex"), std::string::npos);
      EXPECT_TRUE(mem->Contains("Update PairingIndex to 12"));
      continue;
    }
    // Kept, untouched, and the write is not reported as done.
    EXPECT_EQ(ReadFile(file), c.contents);
    // A failed open or read leaves the file as it was and logs that it cannot be read. The write
    // is logged as not saved, yet the value is held in memory.
    EXPECT_TRUE(mem->Contains("cannot be read"));
    EXPECT_TRUE(mem->Contains("Update PairingIndex not saved"));
    EXPECT_FALSE(mem->Contains("Update PairingIndex to 12"));
    EXPECT_EQ(store->String("PairingIndex"), "12");

    // Once the file reads again, its values come back beside the write made meanwhile.
    SettingsStore::SetReadFaultForTests(nullptr);
    // With the fault gone, by the next write the file's UserAgreement is back beside PairingIndex,
    // and a fresh open shows all three keys saved.
    settings.WriteString("ServerName", "laptop");
    EXPECT_EQ(store->String("UserAgreement"), "YES");
    EXPECT_EQ(store->String("PairingIndex"), "12");
    SettingsStore::ForgetAllForTests();
    auto reread = SettingsStore::OpenAt(root.Path(), kSuite);
    EXPECT_EQ(reread->String("UserAgreement"), "YES");
    EXPECT_EQ(reread->String("PairingIndex"), "12");
    EXPECT_EQ(reread->String("ServerName"), "laptop");
  }
  // Cleared again so no later test reads under a fault.
  SettingsStore::SetReadFaultForTests(nullptr);
}

TEST_F(SettingsTest, AFewPrivateCorruptCopiesAreKeptInAPrivateFolder) {
  auto folder = dir.Path() / kSuite;
  std::filesystem::create_directories(folder);
  // Starts from a loose 0755 folder; opening must leave it 0700.
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  // Six corrupt files in turn, each found by a fresh open; only the newest three copies remain,
  // broken 3 to 5, each at 0600.
  for (int i = 0; i < 6; ++i) {
    std::ofstream(folder / "settings.json") << "broken " << i;
    Restart();
    ASSERT_TRUE(Open());
  }
  auto copies = CorruptCopies(folder);
  ASSERT_EQ(copies.size(), 3u);
  std::vector<std::string> kept;
  for (const auto& copy : copies) {
    kept.push_back(ReadFile(copy));
    EXPECT_EQ(std::filesystem::status(copy).permissions(), std::filesystem::perms(0600)) << copy;
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"broken 3", "broken 4", "broken 5"}));
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700));

  // A suite made from nothing is private from the start.
  test::TempFolder other;
  // Both the created root and the suite folder come out 0700.
  ASSERT_TRUE(SettingsStore::OpenAt(other.Path() / "config", kSuite));
  EXPECT_EQ(std::filesystem::status(other.Path() / "config").permissions(), std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(other.Path() / "config" / kSuite).permissions(), std::filesystem::perms(0700));
}

// A flood of identical writes once cost an fsync each: an unchanged value is not written again,
// while its observers still hear of it.
TEST_F(SettingsTest, AnUnchangedValueIsNotWrittenAgain) {
  auto store = Open();
  int calls = 0;
  store->AddObserver("PairingDeviceName", [&](const auto&, const auto&) { ++calls; });
  ASSERT_TRUE(store->Set("PairingDeviceName", "Quest"));
  auto written = std::filesystem::last_write_time(store->FilePath());
  struct stat before{};
  ::stat(store->FilePath().c_str(), &before);
  // A hundred equal writes keep the same inode and modification time, yet the observer hears all
  // 101.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->Set("PairingDeviceName", "Quest"));
  struct stat after{};
  ::stat(store->FilePath().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced";
  EXPECT_EQ(std::filesystem::last_write_time(store->FilePath()), written);
  EXPECT_EQ(calls, 101);
  // A changed value gives the path a new inode: saving replaces the file rather than writing into
  // it.
  ASSERT_TRUE(store->Set("PairingDeviceName", "Other"));
  ::stat(store->FilePath().c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(SettingsTest, UnusableSuiteNamesAndFoldersGiveNoStore) {
  // Suite names that climb out of the root or are empty, and a root that is a regular file, give
  // nullptr.
  EXPECT_EQ(SettingsStore::OpenAt(dir.Path(), "../escape"), nullptr);
  EXPECT_EQ(SettingsStore::OpenAt(dir.Path(), ".."), nullptr);
  EXPECT_EQ(SettingsStore::OpenAt(dir.Path(), ""), nullptr);
  std::ofstream(dir.Path() / "file") << "x";
  EXPECT_EQ(SettingsStore::OpenAt(dir.Path() / "file", kSuite), nullptr);
}

TEST_F(SettingsTest, ConcurrentWritersLoseNothing) {
  auto store = Open();
  constexpr int kThreads = 8;
  constexpr int kWrites = 25;
  std::atomic<int> observed{0};
  store->AddObserver("shared", [&](const auto&, const auto&) { ++observed; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread opens its own handle, which is the shared instance. Repeated values of shared
    // still reach the observer, so it counts all 8 × 25 = 200 writes.
    threads.emplace_back([&, t] {
      SystemSettings settings(SettingsStore::OpenAt(dir.Path(), kSuite));
      for (int i = 0; i < kWrites; ++i) {
        settings.WriteInt("key" + std::to_string(t), i);
        settings.WriteInt("shared", t);
        (void)store->Integer("key" + std::to_string((t + 1) % kThreads));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(observed.load(), kThreads * kWrites);
  Restart();
  auto reread = Open();
  // After the restart each thread's key holds its last write, 24.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(reread->Integer("key" + std::to_string(t)), kWrites - 1);
}

}  // namespace
}  // namespace ulmo
