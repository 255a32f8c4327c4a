// The audio driver as the menu and the permission window see it, on the private sound server: a
// missing "ULMO Hub Mic" is loaded, and the user's sound server is never restarted.
#include <QAction>
#include <QMenu>

#include <filesystem>

#include "app/MenuView.h"
#include "foundation/process/ProcessUtils.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/linux/PulseAudioDevices.h"
#include "tests/app/qt/QtAppFixture.h"
#include "tests/support/PulseCleanup.h"
#include "windows/PermissionView.h"

namespace ulmo::test {
namespace {

// Needs a private sound server of scripts/test-env.sh (its one real output is "spk").
class AudioDriverServerTest : public QtAppFixture {
 protected:
  void SetUp() override {
    QtAppFixture::SetUp();
    if (std::getenv("ULMO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no private sound server";
    ASSERT_TRUE(devices.SetDefaultSource("spk.monitor"));
    testing::UnloadLoopbackDevices(devices);
    ASSERT_FALSE(FindLoopbackDevice(devices));
    // Should anything still reach for the restart that the settings can name, it leaves a mark.
    store->Set(kAudioServerRestartCommandKey, SettingValue::array({"touch", Restarted().string()}));
  }
  void TearDown() override {
    testing::UnloadLoopbackDevices(devices);
    QtAppFixture::TearDown();
  }
  std::filesystem::path Restarted() const { return dir.Path() / "sound-server-restarted"; }

  PulseAudioDevices devices;
};

TEST_F(AudioDriverServerTest, ThePermissionWindowLoadsAMissingUlmoHubMicAndNeverRestartsTheServer) {
  WindowServices services = DefaultWindowServices(store);
  services.checkerSleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  PermissionView view(services);
  view.show();
  ASSERT_TRUE(Spin(5000, [&] { return view.Checker().IsDriverLoaded(); })) << "the checker never saw the device";
  EXPECT_TRUE(FindLoopbackDevice(devices));
  EXPECT_GE(Count("Refresh audio drivers"), 1u);
  EXPECT_EQ(testing::SettledDefaultSource(devices, "spk.monitor"), "spk.monitor") << "the user's input stays the default";
  ASSERT_TRUE(Spin(3000, [&] { return !view.Checker().IsRunning(); }));
  view.hide();
  EXPECT_FALSE(std::filesystem::exists(Restarted())) << "the sound server was restarted";
}

TEST_F(AudioDriverServerTest, TheMenusInstallRowLoadsUlmoHubMicAndGoes) {
  MenuView menu(nullptr, store.get(), MenuView::Options{});
  menu.StartDriverPoll();
  auto installRow = [&]() -> QAction* {
    for (QAction* action : menu.Menu()->actions())
      if (action->text() == "Install audio driver") return action;
    return nullptr;
  };
  Spin(100);
  ASSERT_NE(installRow(), nullptr) << "the device is missing";
  installRow()->trigger();
  ASSERT_TRUE(Spin(5000, [&] { return installRow() == nullptr; })) << "the row stays after the device was made";
  EXPECT_TRUE(FindLoopbackDevice(devices));
  EXPECT_EQ(Count("The audio device \"ULMO Hub Mic\" is loaded in the sound server."), 1u);
  EXPECT_FALSE(std::filesystem::exists(Restarted()));
}

}  // namespace
}  // namespace ulmo::test
