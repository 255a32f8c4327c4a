// The installer downloader against a loopback HTTP server: whole files, pause and resume with
// Range and If-Range, servers that ignore ranges or change the file, names from outside.
#include <atomic>
#include <thread>

#include "tests/support/FileHttpServer.h"
#include "tests/windows/DownloadTestSupport.h"
#include "windows/download/DownloadNames.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using testing::FileHttpServer;
using State = FileDownloader::State;

// Uses the DownloadFixture folder, downloader and helpers unchanged.
class FileDownloaderTest : public DownloadFixture {};

TEST_F(FileDownloaderTest, WholeFileArrivesByteIdenticalAndOnlyThenReadsAsDone) {
  // An odd size, so the last chunk is short.
  std::string body = Pattern(300 * 1024 + 7);
  FileHttpServer server(body);
  downloader->Start(server.Address("/files/ULMOHub_v2.1.0.bin"));
  ASSERT_TRUE(downloader->WaitWhileDownloading(20s));
  EXPECT_EQ(downloader->state(), State::finished);
  EXPECT_EQ(Read(folder / "ULMOHub_v2.1.0.bin"), body);
  // The .part file is gone after the move, and the final name is the last segment of the address.
  EXPECT_FALSE(std::filesystem::exists(folder / "ULMOHub_v2.1.0.bin.part"));
  EXPECT_EQ(downloader->Destination(), folder / "ULMOHub_v2.1.0.bin");
  EXPECT_EQ(g_downloadProgress.load(), 1.0);
  EXPECT_EQ(downloader->BytesReceived(), static_cast<std::int64_t>(body.size()));
  // The 1% progress line is logged exactly once over the whole transfer.
  EXPECT_EQ(Count("(FileDownloader) Downloaded dmg percentage: 1%"), 1u);
  EXPECT_EQ(Count("Error when download UlmoHubMac."), 0u);
  EXPECT_EQ(Printed().front(), "download url: " + server.Address("/files/ULMOHub_v2.1.0.bin"));
}

TEST_F(FileDownloaderTest, UnknownLengthStaysBelowDoneUntilTheFileIsInPlace) {
  std::string body = Pattern(200 * 1024);
  FileHttpServer server(body);
  server.SetSendLength(false);
  server.HoldAfter(50 * 1024);
  downloader->Start(server.Address("/a.bin"));
  ASSERT_TRUE(WaitForBytes(50 * 1024));
  // With no length from the server, BytesExpected is -1, and progress stays at 0 instead of a
  // share while bytes keep arriving.
  EXPECT_EQ(downloader->BytesExpected(), -1);
  EXPECT_EQ(g_downloadProgress.load(), 0.0);
  EXPECT_EQ(downloader->state(), State::downloading);
  server.Release();
  ASSERT_TRUE(downloader->WaitWhileDownloading(20s));
  EXPECT_EQ(downloader->state(), State::finished);
  EXPECT_EQ(g_downloadProgress.load(), 1.0);
  EXPECT_EQ(Read(folder / "a.bin"), body);
}

// Over 16 MiB a 32-bit share rounds to 1 before the last bytes; done must wait for the file.
TEST_F(FileDownloaderTest, LargeFileReadsAsDoneOnlyOnceInPlace) {
  std::string body = Pattern(17 * 1024 * 1024 + 5);
  FileHttpServer server(body);
  std::atomic<bool> stop{false};
  std::atomic<int> doneBeforeInPlace{0};
  std::atomic<int> samples{0};
  // Samples the shared progress as fast as it can, to catch any moment where it reads done before
  // the file exists.
  std::thread watcher([&] {
    while (!stop) {
      if (g_downloadProgress.load() >= 1.0 && !std::filesystem::exists(folder / "big.bin")) ++doneBeforeInPlace;
      ++samples;
      std::this_thread::yield();
    }
  });
  downloader->Start(server.Address("/big.bin"));
  bool ended = downloader->WaitWhileDownloading(60s);
  stop = true;
  watcher.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(downloader->state(), State::finished);
  EXPECT_EQ(doneBeforeInPlace.load(), 0);
  // Shows the watcher actually sampled, so zero early dones is a real result.
  EXPECT_GT(samples.load(), 0);
  EXPECT_TRUE(Read(folder / "big.bin") == body);
}

struct ResumeCase {
  const char* name;
  std::string etag;
  // Whether the server answers the resume with the whole file instead of the asked range.
  bool ignoreRange;
  // The ETag the server has when the resume asks (the file changed on the server).
  std::string etagAtResume;
  // What the resume request carries and gets.
  bool expectRange;
  bool expectRestart;
};

TEST_F(FileDownloaderTest, PauseThenResumeGivesTheSameFile) {
  // Weak or missing ETags give no validator, so the test expects a resume from scratch without
  // Range. A changed ETag or a server that ignores the range still yields the right file.
  const ResumeCase cases[] = {
      {"range honoured", "\"v1\"", false, "\"v1\"", true, false},
      {"range ignored", "\"v1\"", true, "\"v1\"", true, true},
      {"file changed", "\"v1\"", false, "\"v2\"", true, true},
      {"no validator", "", false, "", false, true},
      {"weak etag only", "W/\"v1\"", false, "W/\"v1\"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's SetUp runs once per test, so each case clears the folder and log itself.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    log->Clear();
    std::string body = Pattern(256 * 1024 + 3);
    FileHttpServer server(body);
    server.SetETag(c.etag);
    server.HoldAfter(64 * 1024);
    downloader->Start(server.Address("/dir/setup.bin"));
    ASSERT_TRUE(WaitForBytes(64 * 1024));
    downloader->Pause();
    EXPECT_EQ(downloader->state(), State::paused);
    auto data = downloader->resumeData();
    ASSERT_TRUE(data.has_value());
    // The pause point is the server's hold, 64 × 1024 = 65536 bytes.
    EXPECT_EQ(data->offset, 64 * 1024);
    EXPECT_FALSE(std::filesystem::exists(folder / "setup.bin"));
    auto lines = Lines();
    auto pause = std::find(lines.begin(), lines.end(), "(FileDownloader) Pause download.");
    ASSERT_NE(pause, lines.end());
    // A pause is reported through the error path: the error line follows the pause line, and the
    // cancellation is logged once.
    ASSERT_NE(std::find(pause, lines.end(), "Error when download UlmoHubMac."), lines.end());
    EXPECT_EQ(Count("(FileDownloader) Download completed with error: cancelled"), 1u);
    EXPECT_LT(g_downloadProgress.load(), 1.0);

    // The server's settings change before Release, so only the resume request sees them.
    server.SetIgnoreRange(c.ignoreRange);
    server.SetETag(c.etagAtResume);
    server.Release();
    downloader->Resume();
    ASSERT_TRUE(downloader->WaitWhileDownloading(20s));
    EXPECT_EQ(downloader->state(), State::finished);
    EXPECT_TRUE(Read(folder / "setup.bin") == body);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    if (c.expectRange) {
      EXPECT_EQ(requests[1].range, "bytes=65536-");
      // If-Range carries the first ETag, so when the server now has "v2" it sends the whole file
      // instead of the range.
      EXPECT_EQ(requests[1].ifRange, c.etag);
    } else {
      EXPECT_EQ(requests[1].range, "");
    }
    // Even after a restart from zero, the received count ends at the full size, not offset plus
    // body.
    EXPECT_EQ(downloader->BytesReceived(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(Count("(FileDownloader) Resume download."), 1u);
  }
}

TEST_F(FileDownloaderTest, ResumeDataStaysAndResumingTwiceStillEndsWithTheSameFile) {
  std::string body = Pattern(128 * 1024);
  FileHttpServer server(body);
  server.HoldAfter(16 * 1024);
  downloader->Start(server.Address("/x.bin"));
  ASSERT_TRUE(WaitForBytes(16 * 1024));
  downloader->Pause();
  auto data = downloader->resumeData();
  ASSERT_TRUE(data);
  server.Release();
  // The resume starts at 16 KiB, so 8 more KiB bring BytesReceived to the 24 KiB waited for below.
  server.HoldAfter(8 * 1024);
  downloader->Resume();
  ASSERT_TRUE(WaitForBytes(24 * 1024));
  // A second activation resumes from the same stored data while the first resume runs.
  downloader->Resume(*data);
  EXPECT_TRUE(downloader->resumeData().has_value());
  server.Release();
  ASSERT_TRUE(downloader->WaitWhileDownloading(20s));
  EXPECT_TRUE(Read(folder / "x.bin") == body);
  // The second resume never ran beside the first, and the resume data is cleared only at finish.
  EXPECT_EQ(server.MostAtOnce(), 1);
  EXPECT_FALSE(downloader->resumeData().has_value());
}

TEST_F(FileDownloaderTest, RepeatedStartsNeverRunTwoTransfers) {
  std::string body = Pattern(96 * 1024);
  FileHttpServer server(body);
  server.HoldAfter(4 * 1024);
  // Each start ends the previous transfer, so four requests arrive one at a time.
  for (int i = 0; i < 4; ++i) {
    downloader->Start(server.Address("/r.bin"));
    ASSERT_TRUE(WaitForBytes(4 * 1024));
    // Progress starts over with every start.
  }
  server.Release();
  ASSERT_TRUE(downloader->WaitWhileDownloading(20s));
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.MostAtOnce(), 1);
  EXPECT_TRUE(Read(folder / "r.bin") == body);
}

TEST_F(FileDownloaderTest, AnExistingFileMakesNoRequest) {
  FileHttpServer server("new");
  { std::ofstream(folder / "have.bin") << "old"; }
  // Preset to show that finding the file sets progress to 1.
  g_downloadProgress = 0.25;
  downloader->Start(server.Address("/have.bin"));
  EXPECT_EQ(downloader->state(), State::finished);
  EXPECT_EQ(g_downloadProgress.load(), 1.0);
  std::string line = "(FileDownloader) File already exists [" + (folder / "have.bin").string() + "]";
  EXPECT_EQ(Count(line), 1u);
  auto printedLines = Printed();
  EXPECT_NE(std::find(printedLines.begin(), printedLines.end(), line), printedLines.end());
  // Gives any stray request time to reach the server before checking that none came.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Read(folder / "have.bin"), "old");
}

TEST_F(FileDownloaderTest, FailuresLeaveNoFileAndNeverReadAsDone) {
  FileHttpServer server("body");
  // Preset to show that a failure sets progress back to 0.
  g_downloadProgress = 0.5;
  downloader->Start(server.Address("/missing"));
  ASSERT_TRUE(downloader->WaitWhileDownloading(20s));
  EXPECT_EQ(downloader->state(), State::failed);
  EXPECT_EQ(g_downloadProgress.load(), 0.0);
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
  EXPECT_EQ(Count("Error when download UlmoHubMac."), 1u);
  EXPECT_EQ(Count("(FileDownloader) Download completed with error: the server answered with status 404"), 1u);
}

TEST_F(FileDownloaderTest, HostileAddressesAreRefusedWithoutARequest) {
  FileHttpServer server("body");
  const std::string base = server.Address("");
  // Each address has no usable file name, decodes to a dot segment or a slash in the name, or uses
  // a scheme that is not http.
  const std::string addresses[] = {base + "/",          base + "/..",        base + "/.",
                                   base + "/a/%2e%2e",  base + "/x%2Fy.bin", "ftp://127.0.0.1/a.bin",
                                   base,                "not an address"};
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    downloader->Start(address);
    EXPECT_EQ(downloader->state(), State::failed);
  }
  // allowPlainHttp is left unset here, so even the loopback http address is refused.
  FileDownloader::Options strict;
  strict.downloadsFolder = [this] { return folder; };
  strict.print = [](const std::string&) {};
  FileDownloader httpsOnly(strict);
  httpsOnly.Start(server.Address("/plain.bin"));
  EXPECT_EQ(httpsOnly.state(), State::failed);
  // The ftp address, the text that is no address and the plain http one.
  EXPECT_EQ(Count("(FileDownloader) Download refused: the address is not https."), 3u);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(DownloadNamesTest, VersionsAndNamesFromOutside) {
  EXPECT_TRUE(IsSafeVersion("2.1.0-beta_3"));
  for (const char* bad : {"", ".", "..", "1'$(touch x)'", "1/2", "1 2", "1\n2", "é"}) {
    EXPECT_FALSE(IsSafeVersion(bad)) << bad;
  }
  EXPECT_EQ(InstallerFileName("2.1.0"), "ULMOHub_v2.1.0_installer_mac.dmg");
  // A rejected version gives no name at all.
  EXPECT_FALSE(InstallerFileName("1'$(touch x)'"));
  // The query and fragment are ignored, and the name is the last path segment.
  EXPECT_EQ(FileNameOfAddress("https://h.example/a/b/c.dmg?x=/y#z"), "c.dmg");
  EXPECT_FALSE(FileNameOfAddress("https://h.example"));
  // The scheme is compared without regard to case.
  EXPECT_TRUE(IsHttpsAddress("HTTPS://h/x"));
  EXPECT_FALSE(IsHttpsAddress("http://h/x"));
}

TEST_F(FileDownloaderTest, DroppingResumeDataDeletesThePartialFile) {
  std::string body = Pattern(64 * 1024);
  FileHttpServer server(body);
  server.HoldAfter(8 * 1024);
  downloader->Start(server.Address("/p.bin"));
  ASSERT_TRUE(WaitForBytes(8 * 1024));
  downloader->Pause();
  ASSERT_TRUE(std::filesystem::exists(folder / "p.bin.part"));
  // Dropping the resume data removes the partial file too, and no final file is left.
  downloader->DropResumeData();
  EXPECT_FALSE(downloader->resumeData());
  EXPECT_FALSE(std::filesystem::exists(folder / "p.bin.part"));
  EXPECT_FALSE(std::filesystem::exists(folder / "p.bin"));
  server.Release();
}

}  // namespace
}  // namespace ulmo::test
