// The windows a user opens from the small menu window of the program run.sh starts, on its private
// display without a window manager: each lands centred on the main monitor, clear of the menu
// window, so the way back to the menu is never hidden.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tests/e2e/HeadsetSteps.h"
#include "tests/e2e/HubProgram.h"
#include "tests/e2e/MenuSteps.h"
#include "tests/e2e/PairingWindow.h"
#include "tests/e2e/XDesktop.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;

bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

bool Overlap(const XRect& a, const XRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

class MenuWindowsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "pulseaudio", "pactl"}) {
      if (!Have(program)) GTEST_SKIP() << program << " is missing (scripts/install-deps.sh installs it)";
    }
    std::filesystem::create_directories(kArtefacts);
  }

  // The whole screen as the user sees it now.
  void SaveScreen(XDesktop& desktop, const std::string& name) {
    auto [width, height] = desktop.ScreenSize();
    if (auto picture = desktop.Picture({0, 0, width, height})) picture->SavePpm(kArtefacts / (name + ".ppm"));
  }

  const std::filesystem::path kArtefacts = std::filesystem::path(ULMO_TEST_ARTEFACTS) / "e2e";
};

TEST_F(MenuWindowsEndToEnd, WindowsOpenedFromTheMenuWindowLieCentredOnTheMainMonitorAndLeaveTheMenuWindowFree) {
  HubProgram hub;
  ASSERT_TRUE(hub.Start()) << hub.Output();
  XDesktop desktop(hub.Display());
  ASSERT_TRUE(desktop.Connected());
  ASSERT_EQ(desktop.ScreenSize(), (std::pair<int, int>(1920, 1080)));

  // On a first run the permission window comes up by itself (it has no title of its own) and holds
  // the program's other windows until its Done is pressed.
  std::optional<XRect> menuWindow, permission;
  auto bothShown = [&] {
    menuWindow = MenuWindow(desktop);
    return menuWindow && (permission = Untitled(desktop, *menuWindow)).has_value();
  };
  ASSERT_TRUE(WaitUntil(bothShown, 30s)) << "no menu window and permission window\n" << hub.Output();
  // Both settle at their final sizes once laid out.
  SettledAnswer([&] {
    bothShown();
    return std::pair(menuWindow, permission);
  });
  ASSERT_TRUE(bothShown());
  SaveScreen(desktop, "opened-permission");
  EXPECT_NEAR(permission->x + permission->width / 2.0, 960, 2) << permission->x << "," << permission->y;
  EXPECT_NEAR(permission->y + permission->height / 2.0, 540, 2) << permission->x << "," << permission->y;
  EXPECT_FALSE(Overlap(*permission, *menuWindow)) << "the permission window hides the menu window";
  // Done sits in its lower right corner.
  desktop.Click(permission->x + permission->width - 64, permission->y + permission->height - 86);
  ASSERT_TRUE(WaitUntil([&] { return !Untitled(desktop, *menuWindow); }, 10s)) << "Done left the permission window open";

  struct Step {
    const char* title;
    std::vector<std::uint32_t> keys;  // from the opened menu to the row that opens the window
  };
  // Status is the first row that can be chosen; License is the first in Help, the row above Quit.
  const Step steps[] = {
      {"Status", {kDown, kReturn}},
      {"License", {kUp, kUp, kRight, kReturn}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.title);
    ASSERT_TRUE(ChooseFromMenu(desktop, *menuWindow, step.keys,
                               [&] { SaveScreen(desktop, std::string("menu-open-for-") + step.title); }))
        << "the menu never dropped down";
    std::optional<XRect> window;
    EXPECT_TRUE(WaitUntil([&] { return (window = desktop.FindWindow(step.title)).has_value(); }, 15s))
        << "the menu opened no window \"" << step.title << "\"";
    // Measured once it has settled where it is placed.
    window = SettledAnswer([&] { return desktop.FindWindow(step.title); });
    SaveScreen(desktop, std::string("opened-") + step.title);
    if (!window) continue;
    EXPECT_NEAR(window->x + window->width / 2.0, 960, 2) << window->x << "," << window->y << " " << window->width;
    EXPECT_NEAR(window->y + window->height / 2.0, 540, 2) << window->x << "," << window->y << " " << window->height;
    EXPECT_FALSE(Overlap(*window, *menuWindow)) << "it hides the menu window";
    // The menu window is still where it was and still shown.
    EXPECT_EQ(MenuWindow(desktop), menuWindow);
  }
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();
}

// The event-block window comes and goes as the capture starts; drawn, it would show in the video as
// a light square on the black screen.
TEST_F(MenuWindowsEndToEnd, TheMainDisplaysVideoNeverShowsTheEventBlockWindow) {
  HubProgram hub;
  ASSERT_TRUE(hub.Start()) << hub.Output();
  XDesktop desktop(hub.Display());
  ASSERT_TRUE(desktop.Connected());
  auto found = DiscoverHub(hub.Ports().hubUdp, 60s);
  ASSERT_TRUE(found) << hub.Output();
  testing::ScriptedHeadset pairing;
  ASSERT_TRUE(ConnectWhenListening(pairing, found->tcpPort));
  const NewHeadsetPairing paired = PairNewHeadset(desktop, pairing, "SN-NO-BLOCK", kArtefacts);
  ASSERT_TRUE(paired.key) << paired.problem;
  pairing.Close();
  testing::ScriptedHeadset hubLink;
  ASSERT_TRUE(ConnectWhenListening(hubLink, found->tcpPort));
  ASSERT_TRUE(LoginWithKey(hubLink, "SN-NO-BLOCK", *paired.key));
  auto deskPort = SelectStreaming(hubLink);
  ASSERT_TRUE(deskPort);

  // Black over the whole monitor, below whatever the program maps once the capture starts.
  desktop.Cover({0, 0, 1920, 1080}, 0x000000);
  DeskClient desk;
  ASSERT_TRUE(desk.Connect(*deskPort));
  auto encoder = desk.StreamTheMainDisplay();
  ASSERT_TRUE(encoder) << "no capture of the main display";
  int pictures = 0;
  const auto end = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < end) {
    // A still screen sends no new pictures: the black flickers by a shade, invisibly to the check.
    desktop.Paint(pictures % 2 ? 0x000000 : 0x101010);
    auto picture = desk.NextPicture(*encoder, 1s);
    if (!picture) continue;
    ++pictures;
    const auto lit = std::count_if(picture->luma.begin(), picture->luma.end(), [](std::uint8_t y) { return y > 100; });
    // A 100x100 window would light 10000; the encoder's noise on black lights none.
    EXPECT_LT(lit, 1000) << "picture " << pictures << " shows something over the black screen";
    if (lit >= 1000) break;
  }
  std::cout << pictures << " pictures of the main display looked at\n";
  EXPECT_GT(pictures, 0) << "no decodable picture of the main display";
  desk.Close();
  hubLink.Close();
  desktop.Uncover();
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();
}

}  // namespace
}  // namespace ulmo::test
