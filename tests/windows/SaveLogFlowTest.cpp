// The log export's logic in private folders with a fake hub server: the computer's archive
// (entries rooted at the folder's name, stored), the headset's archive added then deleted, a
// disconnect mid-collection and the countdown.
#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include <zip.h>

#include "tests/app/AppLogFixture.h"
#include "windows/hub/fake/FakeHubTransfers.h"
#include "windows/savelog/SaveLogFlow.h"

namespace ulmo::test {
namespace {

// One archive member: its name and whether it is kept uncompressed (ZIP_CM_STORE) instead of
// deflated.
struct Entry {
  std::string name;
  bool stored;
};

// Lists an archive's members with libzip; an archive that cannot be opened yields an empty list,
// so callers that assert a non-empty list also catch a missing file.
std::vector<Entry> Entries(const std::filesystem::path& archive) {
  std::vector<Entry> entries;
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!zip) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
    entries.push_back({stat.name, stat.comp_method == ZIP_CM_STORE});
  }
  zip_close(zip);
  return entries;
}

// The fixture builds a log tree with one file at the top and one in a subfolder, so the archive
// checks cover both depths; the test name in the folder keeps the tests apart.
class SaveLogFlowTest : public AppLogFixture {
 protected:
  void SetUp() override {
    AppLogFixture::SetUp();
    root = std::filesystem::temp_directory_path() /
           ("ulmo-savelog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "Logs/ULMOHubMac/HubLog");
    std::ofstream(root / "Logs/ULMOHubMac/HubLog/hub.log") << "hub line\n";
    std::ofstream(root / "Logs/ULMOHubMac/top.log") << "top\n";
  }
  void TearDown() override {
    std::filesystem::remove_all(root);
    AppLogFixture::TearDown();
  }
  // The display name matches the log folder's name, which the archive's entries are rooted at;
  // reveal, close and open are recorded in order in done so tests can check each side effect and
  // how often it ran.
  SaveLogFlow::Dependencies Deps() {
    SaveLogFlow::Dependencies deps;
    deps.hub = &hub;
    deps.mainQueue = &MainQueue::Shared();
    deps.downloadsFolder = [this] { return root / "Downloads"; };
    deps.logFolder = [this] { return root / "Logs/ULMOHubMac"; };
    deps.displayName = [] { return std::optional<std::string>("ULMOHubMac"); };
    deps.connectType = [this] { return connectType; };
    deps.reveal = [this](const std::filesystem::path& file) { done.push_back("reveal " + file.string()); };
    deps.closeKeyWindow = [this] { done.push_back("close"); };
    deps.openUrl = [this](const std::string& url) { done.push_back("open " + url); };
    deps.print = [this](const std::string& line) { printed.push_back(line); };
    deps.supportAddress = "https://support.example/channel";
    // The wait for the headset's archive is kept short so that the case in which the file is never
    // written ends within the few ticks the failure test allows.
    deps.archiveWaitTicks = 3;
    return deps;
  }
  std::filesystem::path Archive() const { return root / "Downloads/ULMODeskLog.zip"; }
  std::filesystem::path HeadsetArchive() const { return root / "Downloads/ULMODeskHmdLog.zip"; }

  FakeHubTransfers hub;
  std::filesystem::path root;
  // The default of 2 stands for a connected headset, so an export goes on to collect from it;
  // tests set 0 for a headset that is gone and nullopt for missing shared settings.
  std::optional<std::int64_t> connectType = 2;
  std::vector<std::string> done;
  std::vector<std::string> printed;
};

// StartExport writes the computer's archive before returning and leaves the bar at 0.95; with no
// earlier archive, deleting the old one fails and logs once.
TEST_F(SaveLogFlowTest, ComputerArchiveIsRootedAtTheFolderNameAndStored) {
  SaveLogFlow flow(Deps());
  flow.StartExport();
  EXPECT_EQ(flow.state().progress, 0.95);
  EXPECT_EQ(Count("Error deleting file: "), 1u);
  EXPECT_EQ(Count("Collect PC side log success."), 1u);
  auto entries = Entries(Archive());
  ASSERT_FALSE(entries.empty());
  std::set<std::string> names;
  for (const auto& entry : entries) {
    // rfind with position 0 checks for a prefix: every entry must sit under the folder's name.
    EXPECT_EQ(entry.name.rfind("ULMOHubMac/", 0), 0u) << entry.name;
    EXPECT_TRUE(entry.stored) << entry.name;
    names.insert(entry.name);
  }
  EXPECT_TRUE(names.count("ULMOHubMac/HubLog/hub.log"));
  EXPECT_TRUE(names.count("ULMOHubMac/top.log"));

  // A second export replaces the archive.
  SaveLogFlow again(Deps());
  again.StartExport();
  EXPECT_EQ(Count("File deleted successfully"), 1u);
  EXPECT_EQ(Entries(Archive()).size(), entries.size());
}

// The first tick reads connect type 2 and asks the hub for the headset's archive, named
// ULMODeskHmdLog.zip, in the downloads folder; the bar restarts at 0.
TEST_F(SaveLogFlowTest, HeadsetArchiveIsAddedThenDeletedOnceItExists) {
  SaveLogFlow flow(Deps());
  flow.StartExport();
  EXPECT_TRUE(flow.OnTimerTick());
  ASSERT_EQ(hub.collects.size(), 1u);
  EXPECT_EQ(hub.collects[0], std::make_pair(std::string("ULMODeskHmdLog.zip"), (root / "Downloads").string()));
  EXPECT_EQ(flow.state().progress, 0.0);
  EXPECT_EQ(flow.state().txtDescription, "Collecting headset log");
  EXPECT_EQ(Count("(AboutView) Read connect type, 2, from shared user defaults."), 1u);

  // The expected values put the headset's collect percent on the first half of the bar and the
  // upload on the second half: 50 gives 0.25, and an upload of 0.5 gives 0.5 + 0.25 = 0.75.
  hub.ReportCollect(50);
  MainQueue::Shared().Pump();
  EXPECT_EQ(flow.state().progress, 0.25);
  hub.ReportUpload(0.5);
  MainQueue::Shared().Pump();
  EXPECT_EQ(flow.state().progress, 0.75);
  hub.ReportUpload(1.0);
  MainQueue::Shared().Pump();

  // Everything received, but the file is not written yet: the tick waits for it.
  EXPECT_TRUE(flow.OnTimerTick());
  EXPECT_TRUE(done.empty());
  // Only once the file exists does the tick finish: the archive is added as a stored entry, then
  // deleted from downloads, and the computer's archive is revealed once.
  std::ofstream(HeadsetArchive()) << "headset logs";
  EXPECT_FALSE(flow.OnTimerTick());
  EXPECT_EQ(flow.state().txtTitle, "Collect log successful");
  EXPECT_EQ(flow.state().txtDescription,
            "Please upload the log to [Discord](https://support.example/channel) channel and report the issue you "
            "have encountered. We will reply to you soon!");
  EXPECT_FALSE(std::filesystem::exists(HeadsetArchive()));
  auto entries = Entries(Archive());
  auto headset = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.name == "ULMODeskHmdLog.zip"; });
  ASSERT_NE(headset, entries.end());
  EXPECT_TRUE(headset->stored);
  EXPECT_EQ(done, std::vector<std::string>{"reveal " + Archive().string()});
  // The timer has stopped: the connection is no longer read.
  EXPECT_FALSE(flow.OnTimerTick());
  // The connection was read on three ticks, the first one and the two waiting for the file, and
  // not on the tick after the timer stopped.
  EXPECT_EQ(Count("(AboutView) Read connect type"), 3u);

  // OpenLink handles the support link itself, printing it and passing it to openUrl, and returns
  // true.
  EXPECT_TRUE(flow.OpenLink("https://support.example/channel"));
  EXPECT_EQ(printed.back(), "Handle https://support.example/channel somehow");
  EXPECT_EQ(done.back(), "open https://support.example/channel");
}

// However the headset's log fails to arrive, the window ends saying so: the computer's archive is
// shown without it, the line is logged once and the timer stops. A link that ends starts the
// collection again instead, from an empty bar.
TEST_F(SaveLogFlowTest, AHeadsetLogThatDoesNotArriveEndsTheWaitSayingSo) {
  // Each case is one way the headset's log fails, played on the hub after the first tick; the
  // reason is the exact text the log line must end with.
  struct Case {
    const char* name;
    std::function<void(FakeHubTransfers&)> headset;  // after the first tick
    const char* why;
  };
  const Case cases[] = {
      {"upload refused at half the bar",
       [](FakeHubTransfers& h) {
         h.ReportCollect(100);
         h.ReportCollectEnd(CollectLogEnd::NotCollected);
       },
       "the hub server refused or lost the headset's upload"},
      {"everything received, then refused",
       [](FakeHubTransfers& h) {
         h.ReportUpload(1.0);
         h.ReportCollectEnd(CollectLogEnd::NotCollected);
       },
       "the hub server refused or lost the headset's upload"},
      {"everything received, the file never written", [](FakeHubTransfers& h) { h.ReportUpload(1.0); },
       "the headset's archive was never written"},
      {"the headset says nothing", [](FakeHubTransfers& h) { h.ReportCollect(10); },
       "the headset sent nothing for 5 s"},
  };
  // A fresh hub and a cleared log per case keep the collect count, the dropped waits and Count
  // specific to that case; five quiet ticks bound the wait when the headset sends nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done.clear();
    log->Clear();
    FakeHubTransfers fresh;
    auto deps = Deps();
    deps.hub = &fresh;
    deps.collectQuietTicks = 5;
    SaveLogFlow flow(deps);
    flow.StartExport();
    flow.OnTimerTick();
    c.headset(fresh);
    MainQueue::Shared().Pump();
    int ticks = 0;
    while (flow.OnTimerTick() && ticks < 100) ++ticks;
    EXPECT_LT(ticks, 7);
    EXPECT_EQ(flow.state().txtTitle, "Headset log not collected");
    EXPECT_EQ(flow.state().txtDescription,
              "The computer's log was saved in ULMODeskLog.zip, but the headset's log could not be collected.");
    EXPECT_GE(flow.state().progress, 1.0) << "the bar stays";
    EXPECT_EQ(done, std::vector<std::string>{"reveal " + Archive().string()});
    EXPECT_EQ(Count("Collect log finished without the headset's log: " + std::string(c.why)), 1u);
    EXPECT_EQ(Count("Collect log finished without the headset's log"), 1u);
    auto entries = Entries(Archive());
    EXPECT_FALSE(entries.empty());
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.name == "ULMODeskHmdLog.zip"; }), 0);
    // Exactly one drop of the waiting request and a single collect show that a failure neither
    // asks the headset again nor leaves the request waiting.
    EXPECT_EQ(fresh.waitingDrops, 1) << "a request waiting for a login stays behind";
    EXPECT_EQ(fresh.collects.size(), 1u);
  }
}

// A LinkEnded end clears the bar to 0 and, with the connection still reading as 2, the next tick
// asks for a second collection; a Written end with the file present then adds the archive exactly
// once and logs no failure.
TEST_F(SaveLogFlowTest, AnEndedLinkStartsTheCollectionAgainAndItsArchiveIsAdded) {
  SaveLogFlow flow(Deps());
  flow.StartExport();
  flow.OnTimerTick();
  hub.ReportCollect(100);
  hub.ReportUpload(0.86);
  hub.ReportCollectEnd(CollectLogEnd::LinkEnded);
  MainQueue::Shared().Pump();
  EXPECT_EQ(flow.state().progress, 0.0);
  // The headset is back before the window looked: the connection never read as gone.
  EXPECT_TRUE(flow.OnTimerTick());
  ASSERT_EQ(hub.collects.size(), 2u);
  EXPECT_EQ(flow.state().txtDescription, "Collecting headset log");
  hub.ReportUpload(1.0);
  std::ofstream(HeadsetArchive()) << "headset logs";
  hub.ReportCollectEnd(CollectLogEnd::Written);
  MainQueue::Shared().Pump();
  EXPECT_FALSE(flow.OnTimerTick());
  EXPECT_EQ(flow.state().txtTitle, "Collect log successful");
  auto entries = Entries(Archive());
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.name == "ULMODeskHmdLog.zip"; }), 1);
  EXPECT_EQ(Count("Collect log finished without the headset's log"), 0u);

  // Closing the window drops what still waits for a login.
  flow.ResetAndReveal();
  EXPECT_EQ(hub.waitingDrops, 1);
}

// The headset's link ends mid-collection: the window counts down while it is away and asks again
// once it is back; a connection that only reads as gone for a tick, with the collection going on,
// asks nothing twice.
TEST_F(SaveLogFlowTest, DisconnectMidCollectionCountsDownAndTheReturningHeadsetIsAskedAgain) {
  // A collection at 40 percent puts the bar at 0.2; with connect type 0 the tick shows the wait
  // texts and counts 120 down to 119.
  SaveLogFlow flow(Deps());
  flow.StartExport();
  flow.OnTimerTick();
  hub.ReportCollect(40);
  MainQueue::Shared().Pump();
  connectType = 0;
  flow.OnTimerTick();
  EXPECT_FALSE(flow.state().isCurrentConnectStatus);
  EXPECT_EQ(flow.state().txtTitle, "Wait device...");
  EXPECT_EQ(flow.state().txtDescription,
            "To save your headset log, please connect the headset to your computer...119");
  // The headset reads as back while its collection is still going on, so no second request is made
  // and the bar keeps 0.2.
  connectType = 4;
  flow.OnTimerTick();
  EXPECT_EQ(hub.collects.size(), 1u);
  EXPECT_EQ(flow.state().progress, 0.2);

  connectType = 0;
  hub.ReportCollectEnd(CollectLogEnd::LinkEnded);
  MainQueue::Shared().Pump();
  // After LinkEnded with the headset gone, the countdown goes on from 119 to 118 instead of
  // restarting at 120.
  flow.OnTimerTick();
  EXPECT_EQ(flow.state().txtTitle, "Wait device...");
  // The count goes on from the first blip: only a collection that starts sets it back.
  EXPECT_EQ(flow.state().txtDescription,
            "To save your headset log, please connect the headset to your computer...118");
  connectType = 4;
  // The returning headset is asked again (two collects), and the bar restarts at 0.
  flow.OnTimerTick();
  EXPECT_EQ(hub.collects.size(), 2u);
  EXPECT_EQ(flow.state().progress, 0.0);
  EXPECT_EQ(flow.state().txtDescription, "Collecting headset log");
}

// With no shared settings, nothing is read and nothing is collected; the countdown starts at 120,
// so after 119 ticks 1 is left and nothing has run, and the 120th tick reveals the archive and
// closes the window.
TEST_F(SaveLogFlowTest, CountdownRevealsOnceAndStopsAtZero) {
  connectType = std::nullopt;  // no shared settings: nothing read, no headset
  SaveLogFlow flow(Deps());
  flow.StartExport();
  for (int i = 0; i < 119; ++i) flow.OnTimerTick();
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(flow.state().waitDeviceCountDown, 1);
  flow.OnTimerTick();
  EXPECT_EQ(done, (std::vector<std::string>{"reveal " + Archive().string(), "close"}));
  // Later ticks hold the count at 0 and repeat neither the reveal nor the close.
  for (int i = 0; i < 5; ++i) flow.OnTimerTick();
  EXPECT_EQ(flow.state().waitDeviceCountDown, 0);
  EXPECT_EQ(done.size(), 2u);
  EXPECT_EQ(Count("Read connect type"), 0u);
  EXPECT_TRUE(hub.collects.empty());

  // ResetAndReveal restores the countdown and the first title, and reveals the archive again.
  flow.ResetAndReveal();
  EXPECT_EQ(flow.state().waitDeviceCountDown, 120);
  EXPECT_EQ(flow.state().txtTitle, "Collect log...");
  EXPECT_EQ(done.back(), "reveal " + Archive().string());
}

// Without a display name there is no root for the entries, so no archive is written and the bar
// stays at 0.
TEST_F(SaveLogFlowTest, WithoutADisplayNameNoArchiveIsWritten) {
  auto deps = Deps();
  deps.displayName = [] { return std::optional<std::string>(); };
  SaveLogFlow flow(deps);
  flow.StartExport();
  EXPECT_FALSE(std::filesystem::exists(Archive()));
  EXPECT_EQ(flow.state().progress, 0.0);
  EXPECT_EQ(printed.front(), "Lof folder name: nil");
}

}  // namespace
}  // namespace ulmo::test
