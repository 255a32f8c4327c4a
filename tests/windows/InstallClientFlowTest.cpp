// The client-update window's logic with a fake hub server: the progress sequence, the result
// texts, the success written after the window is gone, one installation per user action.
#include "foundation/settings/SettingsStore.h"
#include "tests/app/AppLogFixture.h"
#include "windows/hub/fake/FakeHubTransfers.h"
#include "windows/install/InstallClientFlow.h"

namespace ulmo::test {
namespace {

// The fixture opens a fresh settings suite under a per-process temp folder for each test and ends
// any client installation before and after it, so an installation marked as started in one test
// cannot stop the next test's StartInstall from reaching the hub.
class InstallClientFlowTest : public AppLogFixture {
 protected:
  void SetUp() override {
    AppLogFixture::SetUp();
    EndClientInstall();
    // remove_all clears anything an earlier, interrupted run left in the folder before OpenAt
    // creates the store there.
    root = std::filesystem::temp_directory_path() / ("ulmo-install-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    suite = SettingsStore::OpenAt(root, "suite");
  }
  void TearDown() override {
    EndClientInstall();
    // The fixture's handle is dropped and cached stores are forgotten before the folder is
    // removed, so no store outlives its files.
    suite.reset();
    SettingsStore::ForgetAllForTests();
    std::filesystem::remove_all(root);
    AppLogFixture::TearDown();
  }
  // Deps wires the flow to the fake hub and the shared main queue, fixes the package version at
  // 3.4.5 (the version the expected texts and the stored key quote), returns the fixture's suite
  // on each openSuite call and collects printed lines.
  InstallClientFlow::Dependencies Deps() {
    InstallClientFlow::Dependencies deps;
    deps.hub = &hub;
    deps.mainQueue = &MainQueue::Shared();
    deps.packageVersion = [] { return std::string("3.4.5"); };
    deps.openSuite = [this] { return suite; };
    deps.print = [this](const std::string& line) { printed.push_back(line); };
    return deps;
  }

  FakeHubTransfers hub;
  std::filesystem::path root;
  std::shared_ptr<SettingsStore> suite;
  std::vector<std::string> printed;
};

// Each step below pumps the main queue before checking state, because hub reports reach the
// window's state only when MainQueue runs; ticks are the exception and update the bar directly.
TEST_F(InstallClientFlowTest, ProgressSequenceThenSuccess) {
  InstallClientFlow flow(Deps());
  auto& state = flow.state();
  EXPECT_EQ(state.txtTitle, "Updating software...");
  EXPECT_EQ(state.txtDescription, "ULMO Desk is being updated to version 3.4.5. Please wait.");
  flow.StartInstall();
  EXPECT_EQ(hub.installs, 1);
  MainQueue::Shared().Pump();
  // The first state report is queued at StartInstall, so it shows only after this Pump and not
  // right after the call.
  EXPECT_EQ(state.installState, "Start download apk...");
  EXPECT_FALSE(flow.ButtonShown());

  // A progress of nullopt shows on the bar as 0.0, the value_or default, while 0.0 and 0.5 pass
  // through unchanged; each tick returns true because the timer must keep running below a full
  // bar.
  const std::optional<double> sequence[] = {std::nullopt, 0.0, 0.5};
  for (auto value : sequence) {
    hub.SetProgress(value);
    EXPECT_TRUE(flow.OnTimerTick());
    EXPECT_EQ(state.progress, value.value_or(0.0));
    EXPECT_EQ(state.txtTitle, "Updating software...");
  }
  hub.ReportState("Downloading apk...");
  MainQueue::Shared().Pump();
  EXPECT_FALSE(flow.ButtonShown());
  // A full bar ends the timer (the tick returns false) and switches the title; the later 0.2 tick
  // leaves the bar at 1.0, so a stale lower reading cannot move it back.
  hub.SetProgress(1.0);
  EXPECT_FALSE(flow.OnTimerTick());
  EXPECT_EQ(state.txtTitle, "Installinging software...");
  hub.SetProgress(0.2);
  EXPECT_FALSE(flow.OnTimerTick());
  EXPECT_EQ(state.progress, 1.0);

  // Success shows the OK button and stores the package version under InstallClientSuccess in the
  // suite handed out by openSuite.
  hub.ReportState("Install success");
  MainQueue::Shared().Pump();
  EXPECT_TRUE(flow.ButtonShown());
  EXPECT_EQ(state.txtButton, "OK");
  EXPECT_EQ(state.txtTitle, "Update successful");
  EXPECT_EQ(state.txtDescription, "The version has already been updated to 3.4.5.");
  EXPECT_EQ(suite->String("InstallClientSuccess"), "3.4.5");
  // The state line is printed before any progress line; the first progress read prints as 0.
  EXPECT_EQ(printed.front(), "current state: Start download apk...");
  EXPECT_EQ(printed[1], "Install client progress: 0");
}

// The failure texts must survive later ticks: the tick after Error still returns true, yet the
// title stays the failure one and nothing is stored.
TEST_F(InstallClientFlowTest, AnErrorIsNotOverwrittenByTheNextTick) {
  InstallClientFlow flow(Deps());
  flow.StartInstall();
  hub.SetProgress(0.3);
  flow.OnTimerTick();
  hub.ReportState("Error");
  MainQueue::Shared().Pump();
  EXPECT_TRUE(flow.OnTimerTick());
  EXPECT_TRUE(flow.ButtonShown());
  EXPECT_EQ(flow.state().txtTitle, "Unable to update");
  EXPECT_EQ(flow.state().txtDescription,
            "ULMO Desk couldn't be updated. Please check your network environment and try again.");
  EXPECT_FALSE(suite->String("InstallClientSuccess"));
}

// The flow is reset and destroyed before the hub reports success, yet the key is still written, so
// whatever stores the version must not depend on the window object still existing.
TEST_F(InstallClientFlowTest, SuccessAfterTheWindowIsGoneIsStillWritten) {
  {
    auto flow = std::make_unique<InstallClientFlow>(Deps());
    flow->StartInstall();
    flow->ResetState();
  }
  hub.ReportState("Install success");
  MainQueue::Shared().Pump();
  EXPECT_EQ(suite->String("InstallClientSuccess"), "3.4.5");
}

// StartClientInstallOnce counts as this action's installation, so the window's own StartInstall
// does not reach the hub a second time; the Error report ends the action, and a new window then
// installs again, bringing the count to 2.
TEST_F(InstallClientFlowTest, OneInstallationPerUserAction) {
  // The status window asks for the installation and opens this window, which asks again.
  EXPECT_TRUE(StartClientInstallOnce(hub));
  InstallClientFlow flow(Deps());
  flow.StartInstall();
  EXPECT_EQ(hub.installs, 1);
  hub.ReportState("Error");
  MainQueue::Shared().Pump();
  // The next user action installs again.
  InstallClientFlow again(Deps());
  again.StartInstall();
  EXPECT_EQ(hub.installs, 2);
}

}  // namespace
}  // namespace ulmo::test
