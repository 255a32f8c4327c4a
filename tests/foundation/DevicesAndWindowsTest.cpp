/*
 * Tests two things against fakes. The first is the hub microphone check, run on a fake device
 * list. The second is how the event-block windows are shown and hidden in a fake window system.
 * The window calls with no argument go through functions installed by InstallEventBlockWindow.
 * When called from another thread, they wait until the main queue has run them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/process/ProcessUtils.h"
#include "foundation/runtime/MainQueue.h"
#include "platform/audio/fake/FakeAudioDevices.h"
#include "platform/windowsystem/EventBlockWindow.h"
#include "platform/windowsystem/fake/FakeWindowSystem.h"

namespace ulmo {
namespace {

using namespace std::chrono_literals;

// The match is exact and case-sensitive, so a different case, an extra prefix, suffix or leading
// space all fail. A missing list (nullopt) means nothing is present.
TEST(UlmoHubMicTest, OnlyTheExactNameCounts) {
  FakeAudioDevices devices;
  struct Case {
    std::optional<std::vector<std::string>> names;
    bool present;
  };
  for (const auto& c : std::vector<Case>{
           {std::vector<std::string>{"ULMO Hub Mic"}, true},
           {std::vector<std::string>{"Built-in Microphone", "Monitor of Speakers", "ULMO Hub Mic"}, true},
           {std::vector<std::string>{"ulmo hub mic"}, false},
           {std::vector<std::string>{"ULMO Hub Mic 2", "Monitor of ULMO Hub Mic", " ULMO Hub Mic"}, false},
           {std::vector<std::string>{}, false},
           {std::nullopt, false},  // no audio server
       }) {
    // The same fake is used for every case, and each case replaces the whole name list.
    devices.SetDeviceNames(c.names);
    EXPECT_EQ(IsUlmoHubMicPresent(devices.DeviceNames()), c.present);
  }
}

TEST(UlmoHubMicTest, UsesTheInstalledDevices) {
  // An empty function uninstalls the source, and with no source installed the check answers false.
  InstallDeviceNames({});
  EXPECT_FALSE(IsUlmoHubMicPresent());
  auto devices = std::make_shared<FakeAudioDevices>();
  devices->SetDeviceNames(std::vector<std::string>{"ULMO Hub Mic"});
  InstallDeviceNames([devices] { return devices->DeviceNames(); });
  EXPECT_TRUE(IsUlmoHubMicPresent());
  // One check makes exactly one query to the installed source.
  EXPECT_EQ(devices->Calls(), 1);
  // Uninstall again so that later tests find no device source.
  InstallDeviceNames({});
}

class EventBlockWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::Shared().Reset();
    // The display size is odd in both directions so the expected coordinates show that the halving
    // drops the remainder.
    windows->SetMainDisplay({1921, 1081});
  }
  void Install() {
    // Each lambda holds its own shared_ptr to the fake, so the fake lives as long as the installed
    // functions do.
    InstallEventBlockWindow([w = windows] { ShowEventBlockWindow(*w); }, [w = windows] { HideEventBlockWindow(*w); });
  }
  void TearDown() override {
    // Uninstall the functions and empty the queue so that later tests start with no window system.
    InstallEventBlockWindow({}, {});
    MainQueue::Shared().Reset();
  }
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
};

// Only the two windows titled EventBlockWindow-… change; the window titled AboutWindow and the
// untitled one keep their defaults.
TEST_F(EventBlockWindowTest, ShowPlacesAndRaisesEveryBlockWindowAndHideOrdersThemOut) {
  auto first = windows->AddWindow("EventBlockWindow-AppWindow-1", false);
  auto other = windows->AddWindow("AboutWindow");
  auto bare = windows->AddWindow(std::nullopt);
  auto second = windows->AddWindow("EventBlockWindow-AppWindow-2", false);

  ShowEventBlockWindow(*windows);
  for (WindowId id : {first, second}) {
    auto w = windows->Get(id);
    EXPECT_EQ(w.x, 860);  // 1921 / 2 - 100, the half cut to a whole number
    EXPECT_EQ(w.y, 640);  // 1081 / 2 + 100
    EXPECT_EQ(w.collectionBehavior, 0x111u);
    EXPECT_TRUE(w.visible);
    EXPECT_EQ(w.frontOrders, 1);
    EXPECT_EQ(w.background, (WindowColor{0.6, 0.6, 0.6, 0.0}));
    EXPECT_TRUE(w.buttonsHidden);
    EXPECT_EQ(w.level, 1000);
  }
  for (WindowId id : {other, bare}) {
    auto w = windows->Get(id);
    EXPECT_EQ(w.frontOrders, 0);
    EXPECT_EQ(w.level, 0);
    EXPECT_EQ(w.x, 0);
  }

  // Hide makes the block windows invisible and changes their background, and leaves other windows
  // visible.
  HideEventBlockWindow(*windows);
  for (WindowId id : {first, second}) {
    EXPECT_FALSE(windows->Get(id).visible);
    EXPECT_EQ(windows->Get(id).background, (WindowColor{1.0, 0.0, 0.0, 0.0}));
  }
  EXPECT_TRUE(windows->Get(other).visible);

  // Showing again after a hide puts the windows back at the same point.
  ShowEventBlockWindow(*windows);
  EXPECT_TRUE(windows->Get(first).visible);
  EXPECT_EQ(windows->Get(first).x, 860);
  EXPECT_EQ(windows->Get(first).y, 640);
}

TEST_F(EventBlockWindowTest, ACallerOffTheMainThreadWaitsForTheMainQueue) {
  auto block = windows->AddWindow("EventBlockWindow", false);
  Install();
  // From here on, this test's thread is the main thread as far as the main queue is concerned.
  MainQueue::Shared().AdoptCurrentThread();
  std::atomic<bool> returned{false};
  bool visibleOnReturn = false;
  std::thread caller([&] {
    ShowEventBlockWindow();
    visibleOnReturn = windows->Get(block).visible;
    returned = true;
  });
  // The 20 ms pause gives the caller time to return early if it failed to wait.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);  // nothing runs until the main thread does
  // Runs queued work until the caller has returned, or until 10 s pass.
  MainQueue::Shared().PumpFor(10s, [&] { return returned.load(); });
  caller.join();
  EXPECT_TRUE(visibleOnReturn);

  // On the main thread itself the call runs in place.
  HideEventBlockWindow();
  EXPECT_FALSE(windows->Get(block).visible);
}

// With no functions installed, Show and Hide do not even queue work, so Pump finds nothing to run.
TEST_F(EventBlockWindowTest, WithoutAWindowSystemNothingHappens) {
  InstallEventBlockWindow({}, {});
  ShowEventBlockWindow();
  HideEventBlockWindow();
  EXPECT_EQ(MainQueue::Shared().Pump(), 0u);
}

}  // namespace
}  // namespace ulmo
