// The download window's tick, button and activation, and the stop window's answers, on a real
// downloader against the loopback file server; the desktop's actions are recorded.
#include "tests/support/FileHttpServer.h"
#include "tests/windows/DownloadTestSupport.h"
#include "windows/download/DownloadFlow.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using testing::FileHttpServer;

// Records each desktop action as a tagged string in done, in call order, and keeps deferred
// stop-window work in later until the test runs it.
class DownloadFlowTest : public DownloadFixture {
 protected:
  std::unique_ptr<DownloadFlow> MakeFlow(const std::string& version, const std::string& url) {
    DownloadFlow::Actions actions;
    actions.openRoute = [this](const std::string& route) { done.push_back("route " + route); };
    actions.closeKeyWindow = [this] { done.push_back("close"); };
    actions.openFile = [this](const std::string& path) { done.push_back("open " + path); };
    actions.terminate = [this] { done.push_back("terminate"); };
    actions.print = [this](const std::string& line) { done.push_back("print " + line); };
    // Reads the test's flag each time, so tests toggle stopWindowOpen to act as if the stop window
    // were shown or closed.
    actions.isStopWindowOpen = [this] { return stopWindowOpen; };
    return std::make_unique<DownloadFlow>(*downloader, version, url, actions);
  }
  StopDownloadActions StopActions() {
    StopDownloadActions actions;
    // Work is kept, not run, so a test can check what happened before the main-queue effect.
    actions.later = [this](std::function<void()> work) { later.push_back(std::move(work)); };
    actions.openRoute = [this](const std::string& route) { done.push_back("route " + route); };
    actions.closeKeyWindow = [this] { done.push_back("close"); };
    return actions;
  }
  void RunLater() {
    // The list is moved out and cleared first, so work queued while running lands in a fresh list
    // for the next call.
    auto work = std::move(later);
    later.clear();
    for (auto& item : work) item();
  }

  std::vector<std::string> done;
  std::vector<std::function<void()>> later;
  bool stopWindowOpen = false;
};

TEST_F(DownloadFlowTest, TicksStopNoResumeFinishAndOk) {
  std::string body = Pattern(200 * 1024);
  FileHttpServer server(body);
  // The server sends 32 KiB and then waits until Release, so the transfer sits mid-file for the
  // ticks and presses.
  server.HoldAfter(32 * 1024);
  auto flow = MakeFlow("2.1.0", server.Address("/get/ULMOHub_v2.1.0.bin"));
  EXPECT_EQ(flow->txtTitle, "Downloading update...");
  EXPECT_EQ(flow->txtDescription, "The update file for ULMO Hub 2.1.0 is being downloaded. Please wait.");
  EXPECT_EQ(flow->txtButton, "Stop");

  flow->OnAppear();
  ASSERT_TRUE(WaitForBytes(32 * 1024));

  // The first tick during the transfer switches the texts and returns true while the timer keeps
  // going.
  EXPECT_TRUE(flow->Tick());
  EXPECT_EQ(flow->txtTitle, "Downloading version...");
  EXPECT_EQ(flow->txtDescription, "Version 2.1.0 is downloading, please wait.");
  EXPECT_GT(flow->progress, 0.0);
  EXPECT_LT(flow->progress, 1.0);

  done.clear();
  // The first press pauses the transfer and opens the stop window's route.
  flow->PressButton();
  EXPECT_EQ(downloader->state(), FileDownloader::State::paused);
  EXPECT_EQ(done, std::vector<std::string>{"route myApp://myStopDownload"});
  stopWindowOpen = true;
  done.clear();
  // With the stop window open, a second press and an activation add only the active print.
  flow->PressButton();
  flow->OnBecameKey();
  EXPECT_EQ(done, std::vector<std::string>{"print App is active"});

  // "No" logs at once, but its effect runs only from later.
  StopDownloadNo(StopActions());
  EXPECT_EQ(Lines().back(), "(StopDownloadView) \"No\" button pressed");
  EXPECT_EQ(done.size(), 1u);  // the effect waits for the main queue
  g_isDownloadStopped = true;
  // Running it clears the stopped flag and keeps the resume data for the next activation.
  RunLater();
  EXPECT_FALSE(g_isDownloadStopped.load());
  EXPECT_TRUE(downloader->resumeData().has_value());
  stopWindowOpen = false;

  server.Release();
  // With the window key again and the server released, the transfer resumes from 32768 bytes (32 ×
  // 1024).
  flow->OnBecameKey();
  ASSERT_TRUE(downloader->WaitWhileDownloading(20s));
  EXPECT_EQ(server.Requests().back().range, "bytes=32768-");
  // Once finished, Tick returns false, the button reads OK and the timer is off; a further tick
  // stays false.
  EXPECT_FALSE(flow->Tick());
  EXPECT_EQ(flow->txtButton, "OK");
  EXPECT_EQ(flow->txtTitle, "Download successful");
  EXPECT_EQ(flow->txtDescription,
            "The version file has been downloaded successfully. Press OK to open it and install ULMO Hub.");
  EXPECT_FALSE(flow->timerRunning);
  EXPECT_FALSE(flow->Tick());

  done.clear();
  flow->PressButton();
  std::string path = std::filesystem::absolute(folder / "ULMOHub_v2.1.0.bin").string();
  // OK closes the window, opens the finished file by absolute path and then terminates, in that
  // order.
  EXPECT_EQ(done, (std::vector<std::string>{"close", "open " + path, "terminate"}));
  EXPECT_TRUE(Read(path) == body);
}

TEST_F(DownloadFlowTest, StopThenYesDropsThePartialFileAndTheWindowClosesItself) {
  std::string body = Pattern(100 * 1024);
  FileHttpServer server(body);
  server.HoldAfter(10 * 1024);
  auto flow = MakeFlow("2.1.0", server.Address("/ULMOHub.bin"));
  flow->OnAppear();
  ASSERT_TRUE(WaitForBytes(10 * 1024));
  flow->Tick();
  flow->PressButton();
  stopWindowOpen = true;
  done.clear();
  // "Yes" queues its effect too; done stays empty until RunLater.
  StopDownloadYes(*downloader, StopActions());
  EXPECT_EQ(Lines().back(), "(StopDownloadView) \"Yes\" button pressed.");
  EXPECT_TRUE(done.empty());
  RunLater();
  // The effect routes to the about page and closes the window, leaves the stopped flag set and no
  // resume data, and removes the partial file.
  EXPECT_EQ(done, (std::vector<std::string>{"route myApp://myAbout", "close"}));
  EXPECT_TRUE(g_isDownloadStopped.load());
  EXPECT_FALSE(downloader->resumeData());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  stopWindowOpen = false;

  done.clear();
  flow->OnBecameKey();
  // The activation after a stop prints, closes the download window and clears the stopped flag; no
  // new request is made.
  EXPECT_EQ(done, (std::vector<std::string>{"print App is active", "close"}));
  EXPECT_FALSE(g_isDownloadStopped.load());
  EXPECT_EQ(server.Requests().size(), 1u);
  server.Release();
}

TEST_F(DownloadFlowTest, AnExistingFileIsDoneAtTheFirstTickAndOkOpensThatFile) {
  FileHttpServer server("unused");
  { std::ofstream(folder / "ULMOHub_v1.bin") << "installer"; }
  // A version text made to break out of a shell command changes nothing: it names no file.
  auto flow = MakeFlow("1'$(touch x)'", server.Address("/ULMOHub_v1.bin"));
  flow->OnAppear();
  // The file is already in the folder, so the first tick finds the download done and no request is
  // sent.
  EXPECT_FALSE(flow->Tick());
  EXPECT_EQ(flow->txtButton, "OK");
  flow->PressButton();
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1], "open " + std::filesystem::absolute(folder / "ULMOHub_v1.bin").string());
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DownloadFlowTest, StopBeforeAnyByteDoesNothing) {
  FileHttpServer server(Pattern(1024));
  server.HoldAfter(1);
  server.SetNotFoundPath("/none");
  // The only path answers not-found, so the transfer ends before any byte arrives.
  auto flow = MakeFlow("2", server.Address("/none"));
  flow->OnAppear();
  ASSERT_TRUE(downloader->WaitWhileDownloading(20s));
  flow->Tick();
  flow->PressButton();
  // Pressing Stop with nothing received opens no stop window and leaves the button as Stop.
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(flow->txtButton, "Stop");
  server.Release();
}

}  // namespace
}  // namespace ulmo::test
