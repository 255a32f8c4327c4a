/*
 * Checks the window logic that needs no display: the permission page and status page tables, the
 * audio driver checker's background polling, the hint bubble's hover states, UTF-8 licence file
 * reading and QR encoding. The checker tests replace its installed, present, load and sleep
 * dependencies with scripted callbacks. Each pass of its chain then stops in a sleep until the
 * test hands out a release, and the waits it asks for are recorded in order. The other cases are
 * plain tables from inputs to outputs and share no state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/app/AppLogFixture.h"
#include "tests/foundation/TempFolder.h"
#include "windows/core/AudioDriverChecker.h"
#include "windows/core/HintBubble.h"
#include "windows/core/PermissionPage.h"
#include "windows/core/QrMatrix.h"
#include "windows/core/StatusPage.h"
#include "windows/kit/Utf8File.h"

namespace ulmo {
namespace {

using namespace std::chrono_literals;

// Each row sets the driver and microphone inputs and checks which step dot is current, whether the
// driver step counts as granted, and how the microphone's Allow button looks. micGranted is
// expected to echo the microphone input.
TEST(PermissionPage, StateTable) {
  struct Case {
    bool installed, loaded, mic, folder;
    const char* firstDot;
    const char* secondDot;
    bool driverGranted, micEnabled;
    double micOpacity;
  };
  const Case cases[] = {
      // not installed: step 1 current, "Install" shown, "Allow" disabled and faint
      {false, false, false, false, "DotEnable", "DotDisable", false, false, 0.15},
      // installed, device not there yet: "Allow" enabled, step 1 still current
      {true, false, false, true, "DotEnable", "DotDisable", false, true, 1.0},
      // loaded, microphone missing: step 2 current
      {true, true, false, true, "DotDisable", "DotEnable", true, true, 1.0},
      // loaded and granted
      {true, true, true, true, "DotDisable", "DotDisable", true, true, 1.0},
  };
  // Only the four driver and microphone inputs are set here; every other permission input keeps
  // its default.
  for (const auto& c : cases) {
    PermissionPageInputs in;
    in.isAudioDriverInstalled = c.installed;
    in.isAudioDriverLoaded = c.loaded;
    in.hasMicPermission = c.mic;
    in.driverFolderExists = c.folder;
    auto s = ComputePermissionPage(in);
    EXPECT_EQ(s.firstDot, c.firstDot);
    EXPECT_EQ(s.secondDot, c.secondDot);
    EXPECT_EQ(s.driverGranted, c.driverGranted);
    EXPECT_EQ(s.micAllowEnabled, c.micEnabled);
    EXPECT_DOUBLE_EQ(s.micAllowOpacity, c.micOpacity);
    EXPECT_EQ(s.micGranted, c.mic);
  }
  // The bottom label: the three non-microphone permissions, input monitoring included.
  for (int bits = 0; bits < 16; ++bits) {
    PermissionPageInputs in;
    in.hasRecordingPermission = bits & 1;
    in.hasAccessibilityPermission = bits & 2;
    in.hasKeyboardPermission = bits & 4;
    in.hasMicPermission = bits & 8;
    // Bits 1, 2 and 4 are recording, accessibility and keyboard, and the microphone bit 8 never
    // changes the label. So 7 and 15 give Done, while 11 (8+2+1) lacks keyboard and gives Not Now.
    EXPECT_EQ(ComputePermissionPage(in).bottomLabel, (bits & 7) == 7 ? "Done" : "Not Now") << bits;
  }
}

// A scripted audio side and a sleeper that the test releases pass by pass.
class CheckerScript : public test::AppLogFixture {
 protected:
  // The callbacks read and write the fixture's atomics. loadDevice counts each call, and once
  // loadBringsDevice is set it makes the microphone present, so a load can succeed. maxLoads of 3
  // is the cap the second test counts against.
  AudioDriverChecker::Dependencies Deps() {
    AudioDriverChecker::Dependencies deps;
    deps.isDriverInstalled = [this] { return installed.load(); };
    deps.isMicPresent = [this] { return micPresent.load(); };
    deps.loadDevice = [this] {
      ++loads;
      if (loadBringsDevice) micPresent = true;
      return micPresent.load();
    };
    // Each sleep records its requested wait and wakes WaitForSleeps. It then blocks until a
    // release token exists or everything is released, and takes one token, so Release(n) lets
    // exactly n passes through.
    deps.sleep = [this](std::chrono::milliseconds wait) {
      std::unique_lock lock(mutex);
      waits.push_back(wait.count());
      wake.notify_all();
      wake.wait(lock, [&] { return released > 0 || releasedForGood; });
      if (released > 0) --released;
    };
    deps.maxLoads = 3;
    return deps;
  }
  // Waits until `count` sleeps have begun.
  bool WaitForSleeps(std::size_t count) {
    std::unique_lock lock(mutex);
    // The 5-second limit turns a stalled checker into a failed assertion instead of a hung test.
    return wake.wait_for(lock, 5s, [&] { return waits.size() >= count; });
  }
  void Release(int passes = 1) {
    std::lock_guard lock(mutex);
    released += passes;
    wake.notify_all();
  }
  // Every sleep from now on returns at once, so a chain that still runs cannot hold the checker's
  // destruction however many passes it makes first.
  void ReleaseForGood() {
    std::lock_guard lock(mutex);
    releasedForGood = true;
    wake.notify_all();
  }

  std::atomic<bool> installed{false}, micPresent{false}, loadBringsDevice{false};
  std::atomic<int> loads{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<long> waits;
  // Passes still allowed to leave a sleep; like waits and releasedForGood, it is only touched
  // under mutex.
  int released = 0;
  bool releasedForGood = false;
};

// The chain waits 1000 ms while nothing is installed, then 3000 ms after each of two loads: the
// first finds no device and the second brings it. A final pass finds the device without loading,
// sets stop and sleeps 1000 ms once more. Each load logs one refresh line, so two are expected.
TEST_F(CheckerScript, PollsUntilInstalledLoadsUntilPresentThenStops) {
  AudioDriverChecker checker(Deps());
  checker.Start();
  ASSERT_TRUE(WaitForSleeps(1));
  EXPECT_FALSE(checker.IsDriverInstalled());
  installed = true;
  Release();
  ASSERT_TRUE(WaitForSleeps(2));
  EXPECT_TRUE(checker.IsDriverInstalled());
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(checker.IsDriverLoaded());
  loadBringsDevice = true;
  Release();
  ASSERT_TRUE(WaitForSleeps(3));
  EXPECT_TRUE(checker.IsDriverLoaded());
  micPresent = true;
  Release();
  ASSERT_TRUE(WaitForSleeps(4));  // found at once: no load, stop set, one more pass
  Release();
  // Polls for up to 500 × 2 ms, one second, for the chain to end after its last release.
  for (int i = 0; i < 500 && checker.IsRunning(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(checker.IsRunning());
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(waits, (std::vector<long>{1000, 3000, 3000, 1000}));
  EXPECT_EQ(Count("Refresh audio drivers"), 2u);
  EXPECT_EQ(Count("Stop detecting audio driver"), 1u);
}

// With the driver installed, every pass tries a load, yet after five passes only three loads are
// expected. After Stop and Start the new chain makes its own load, and ten sleeps for ten releases
// show that only one chain still runs.
TEST_F(CheckerScript, LoadsAreCappedAndHideShowRunsOneChain) {
  installed = true;
  AudioDriverChecker checker(Deps());
  checker.Start();
  ASSERT_TRUE(WaitForSleeps(1));
  Release(2);
  ASSERT_TRUE(WaitForSleeps(3));
  Release(2);
  ASSERT_TRUE(WaitForSleeps(5));
  EXPECT_EQ(loads, 3) << "the cap";
  // Hide and show while a pass sleeps: the old chain ends, the new one runs alone.
  checker.Stop();
  checker.Start();
  Release(1);  // the sleeping pass of the old chain wakes and queues nothing
  ASSERT_TRUE(WaitForSleeps(6));
  EXPECT_EQ(loads, 4) << "a new window gets its own loads";
  Release(4);
  ASSERT_TRUE(WaitForSleeps(10));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(waits.size(), 10u) << "one chain: one pass per release";
  }
  // Lets any pass still in a sleep return at once, so destroying the checker at the end of scope
  // is not held up.
  ReleaseForGood();
}

TEST_F(CheckerScript, DestroyedWhileSleepingEndsWithoutWaitingTheWholeWait) {
  auto deps = Deps();
  // An empty sleep makes the checker use its own wait, which destruction has to cut short.
  deps.sleep = {};  // the checker's own interruptible wait
  installed = true;
  auto checker = std::make_unique<AudioDriverChecker>(deps);
  checker->Start();
  for (int i = 0; i < 500 && loads == 0; ++i) std::this_thread::sleep_for(2ms);
  auto start = std::chrono::steady_clock::now();
  checker.reset();
  // The pass after a load waits 3000 ms, so finishing under 2900 ms shows that the wait was
  // interrupted rather than served in full.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST(StatusPage, ButtonAndLabelTable) {
  struct Case {
    std::string connect;
    std::string client;
    bool hasClientUpdate, hasUpdate;
    const char* updateLabel;
    const char* deskVersion;
    bool deskEnabled;
  };
  // No connection shows a dash for the headset version and disables its update. An empty
  // connection string gives an empty version and leaves the update enabled. The label reads Update
  // available only when hasUpdate is passed.
  const Case cases[] = {
      {"No connection", "1.0", true, false, "Check for updates", "-", false},
      {"USB", "1.0", false, true, "Update available", "1.0", false},
      {"Wi-Fi", "1.0", true, false, "Check for updates", "1.0", true},
      {"", "", true, false, "Check for updates", "", true},
  };
  for (const auto& c : cases) {
    StatusProperties p;
    p.connectMethod = c.connect;
    p.clientVersion = c.client;
    p.hasClientUpdate = c.hasClientUpdate;
    auto s = ComputeStatusPage(p, c.hasUpdate);
    EXPECT_EQ(s.updateButtonLabel, c.updateLabel);
    EXPECT_EQ(s.deskVersion, c.deskVersion);
    EXPECT_EQ(s.updateDeskEnabled, c.deskEnabled);
  }
  // A new name is stored only when it is non-empty and differs from the current one.
  EXPECT_FALSE(ShouldStoreServerName("Desk", ""));
  EXPECT_FALSE(ShouldStoreServerName("Desk", "Desk"));
  EXPECT_TRUE(ShouldStoreServerName("Desk", "Desk 2"));
  EXPECT_TRUE(ShouldStoreServerName("", "Desk"));
}

TEST(HintBubble, HoverSequence) {
  using E = HintBubble::Effect;
  HintBubble b;
  EXPECT_EQ(b.EnterBubble(), E::none) << "an invisible bubble takes no hover";
  EXPECT_EQ(b.EnterHelp(), E::showAtOnce);
  EXPECT_DOUBLE_EQ(b.opacity(), 1);
  EXPECT_EQ(b.LeaveHelp(), E::fadeOut);
  EXPECT_DOUBLE_EQ(b.opacity(), 0);
  // Leaving the help drops the opacity to 0 and starts the timer; the animation counts as complete
  // only after a Tick.
  EXPECT_TRUE(b.timerRunning());
  EXPECT_FALSE(b.isPermissionHintAnimationComplete());
  // Onto the bubble within the fade: back to full, the timer stopped.
  EXPECT_EQ(b.EnterBubble(), E::showAtOnce);
  EXPECT_DOUBLE_EQ(b.opacity(), 1);
  EXPECT_FALSE(b.timerRunning());
  EXPECT_EQ(b.LeaveBubble(), E::fadeOut);
  EXPECT_DOUBLE_EQ(b.opacity(), 0);
  // One tick finishes the fade. From then on the bubble ignores its own hover, while entering the
  // help still shows it at once.
  b.Tick();
  EXPECT_TRUE(b.isPermissionHintAnimationComplete());
  EXPECT_EQ(b.EnterBubble(), E::none);
  EXPECT_EQ(b.LeaveBubble(), E::none);
  EXPECT_EQ(b.EnterHelp(), E::showAtOnce);
}

TEST(LicenceFiles, MissingAndNotUtf8AreErrors) {
  test::TempFolder dir;
  std::string error;
  // A missing file fails and its error names the file; a file that is not UTF-8 fails with an
  // error that mentions UTF-8.
  EXPECT_FALSE(ReadUtf8File(dir.Path() / "none.txt", &error));
  EXPECT_NE(error.find("none.txt"), std::string::npos);
  std::ofstream(dir.Path() / "latin1.txt", std::ios::binary) << "Copyright \xa9 1999";
  EXPECT_FALSE(ReadUtf8File(dir.Path() / "latin1.txt", &error));
  EXPECT_NE(error.find("UTF-8"), std::string::npos);
  std::ofstream(dir.Path() / "ok.txt", std::ios::binary) << "Copyright \xc2\xa9 1999 \xf0\x9f\x98\x80";
  EXPECT_EQ(ReadUtf8File(dir.Path() / "ok.txt"), "Copyright \xc2\xa9 1999 \xf0\x9f\x98\x80");
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) EXPECT_FALSE(IsValidUtf8(bad));
}

TEST(QrMatrix, EncodesTheKeyAtLevelM) {
  auto matrix = EncodeQrCode("ABCDEFGH12345678");
  ASSERT_TRUE(matrix);
  // Version 2 has 4 × 2 + 17 = 25 modules on a side. The top-left module belongs to a finder
  // pattern, which is dark.
  EXPECT_EQ(matrix->width, 25);  // 16 bytes need version 2 at level M
  EXPECT_TRUE(matrix->Dark(0, 0));
  EXPECT_FALSE(EncodeQrCode(""));
}

}  // namespace
}  // namespace ulmo
