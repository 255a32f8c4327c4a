// The launch handler over the stored agreement and the permission choice; the terminate handler.
#include <utility>

#include "app/core/AppDelegate.h"
#include "desk_protocol/fake/FakeDeskModules.h"
#include "streaming/ServiceCenter.h"
#include "tests/app/AppLogFixture.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo::test {
namespace {

// Records each launch-window call as a string, in order, so a case can compare the exact sequence;
// Close also clears exists, so a later Exists() reports the window as gone.
class FakeLaunchWindow : public LaunchWindow {
 public:
  bool Exists() override { return exists; }
  void HideCloseAndMiniaturiseButtons() override { calls.push_back("hide buttons"); }
  void Close() override {
    calls.push_back("close");
    exists = false;
  }
  // Starts true so the launch handler has a window to act on; a test clears it to launch with no
  // window.
  bool exists = true;
  std::vector<std::string> calls;
};

// Each test gets a fresh TempFolder; TearDown forgets the stores before the log fixture's own
// tear-down pumps the main queue and removes the loggers.
class AppDelegateTest : public AppLogFixture {
 protected:
  void TearDown() override {
    SettingsStore::ForgetAllForTests();
    AppLogFixture::TearDown();
  }
  TempFolder dir;
};

// Each case seeds its own store with an optional UserAgreement and SkipPermission and then
// launches once. Only the exact value "YES" goes past hiding the buttons, so "NO" and lowercase
// "yes" stop there. A missing SkipPermission is read and logged as false, so it opens both routes,
// the same as an explicit false.
TEST_F(AppDelegateTest, TheLaunchHandlerFollowsTheAgreement) {
  struct Case {
    std::optional<std::string> agreement;
    std::optional<bool> skip;
    std::vector<std::string> window;
    std::vector<std::string> routes;
    std::vector<std::string> lines;
  };
  // The agreement line shared by the three cases that store "YES".
  const std::string readYes = "(ULMOHubManager) Read UserAgreemnt: YES, from shared user defaults.";
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, {}, {}, {}},
      {"NO", std::nullopt, {"hide buttons"}, {}, {"(ULMOHubManager) Read UserAgreemnt: NO, from shared user defaults."}},
      {"yes", true, {"hide buttons"}, {}, {"(ULMOHubManager) Read UserAgreemnt: yes, from shared user defaults."}},
      {"YES", true, {"hide buttons", "close"}, {"myApp://myTemp"},
       {readYes, "(ULMOHubManager) Read SkipPermission: true, from shared user defaults."}},
      {"YES", std::nullopt, {"hide buttons", "close"}, {"myApp://myTemp", "myApp://myPermission"},
       {readYes, "(ULMOHubManager) Read SkipPermission: false, from shared user defaults."}},
      {"YES", false, {"hide buttons", "close"}, {"myApp://myTemp", "myApp://myPermission"},
       {readYes, "(ULMOHubManager) Read SkipPermission: false, from shared user defaults."}},
  };
  // Each case opens its store in its own numbered subfolder (0, 1, 2, and so on), so values set in
  // one case are not read in the next.
  int round = 0;
  for (const Case& c : cases) {
    // Labels a failure with both inputs, for example "YES skip absent".
    SCOPED_TRACE(c.agreement.value_or("absent") + " skip " + (c.skip ? (*c.skip ? "true" : "false") : "absent"));
    auto store = SettingsStore::OpenAt(dir.Path() / std::to_string(round++), kAppGroupSuite);
    if (c.agreement) store->Set("UserAgreement", *c.agreement);
    if (c.skip) store->Set("SkipPermission", *c.skip);
    FakeLaunchWindow window;
    std::vector<std::string> routes;
    AppDelegate::Dependencies deps;
    deps.settings = store;
    deps.launchWindow = &window;
    deps.openRoute = [&](const std::string& url) { routes.push_back(url); };
    // The launch cases give the delegate no microphone to find.
    deps.existingMicrophone = [] { return nullptr; };
    // Clears what earlier cases logged, so Lines() holds only this launch's lines.
    log->Clear();
    AppDelegate(deps).applicationDidFinishLaunching();
    EXPECT_EQ(window.calls, c.window);
    EXPECT_EQ(routes, c.routes);
    EXPECT_EQ(Lines(), c.lines);
  }
}

// With Exists() false, neither "hide buttons" nor "close" is recorded, yet the routes still open;
// with no SkipPermission stored, that is both routes.
TEST_F(AppDelegateTest, WithoutALaunchWindowTheStepsOnItAreSkipped) {
  auto store = SettingsStore::OpenAt(dir.Path(), kAppGroupSuite);
  store->Set("UserAgreement", "YES");
  FakeLaunchWindow window;
  window.exists = false;
  std::vector<std::string> routes;
  AppDelegate::Dependencies deps;
  deps.settings = store;
  deps.launchWindow = &window;
  deps.openRoute = [&](const std::string& url) { routes.push_back(url); };
  AppDelegate(deps).applicationDidFinishLaunching();
  EXPECT_TRUE(window.calls.empty());
  EXPECT_EQ(routes, (std::vector<std::string>{"myApp://myTemp", "myApp://myPermission"}));
}

// Terminating twice records ReleaseEngineAndRestoreInput only once, so the second call releases
// nothing more.
TEST_F(AppDelegateTest, TheTerminateHandlerReleasesTheMicrophoneOnce) {
  testing::CallLog calls;
  auto microphone = std::make_shared<testing::FakeMicrophone>(calls);
  AppDelegate::Dependencies deps;
  deps.existingMicrophone = [&] { return microphone; };
  AppDelegate delegate(deps);
  delegate.applicationWillTerminate();
  delegate.applicationWillTerminate();
  EXPECT_EQ(calls.Take(), (std::vector<std::string>{"mic.ReleaseEngineAndRestoreInput"}));
}

TEST_F(AppDelegateTest, QuittingNeverCreatesTheStreamingService) {
  // Guards the premise: if an earlier test had left a shared service, the check below would prove
  // nothing.
  ASSERT_EQ(ServiceCenter::ExistingShared(), nullptr);
  // Default dependencies give no microphone source, and the handler must still not bring the
  // shared streaming service into being.
  AppDelegate(AppDelegate::Dependencies{}).applicationWillTerminate();
  EXPECT_EQ(ServiceCenter::ExistingShared(), nullptr);
}

}  // namespace
}  // namespace ulmo::test
