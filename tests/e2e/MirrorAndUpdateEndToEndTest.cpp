// The mirror and client-update windows of the program run.sh starts, opened from its menu window with
// the pointer and the keyboard, against a paired headset scripted over loopback: what the mirror
// window loads and shows before and after the headset answers, and what the update window shows
// when the headset's link ends, on a second update, and on answers to a transfer it never made.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "tests/e2e/HeadsetSteps.h"
#include "tests/e2e/HubProgram.h"
#include "tests/e2e/MenuSteps.h"
#include "tests/e2e/PairingWindow.h"
#include "tests/e2e/XDesktop.h"
#include "tests/foundation/TempFolder.h"
#include "tests/support/LocalHttpServer.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;

bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A listener on a loopback port that only notes whether anybody connected.
class Knock {
 public:
  explicit Knock(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~Knock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Listening() const { return m_fd >= 0; }
  // A connection waits in the backlog until accepted, so none was ever made while none waits.
  bool Knocked() const {
    pollfd entry{m_fd, POLLIN, 0};
    return m_fd >= 0 && ::poll(&entry, 1, 0) > 0;
  }

 private:
  int m_fd = -1;
};

// The rows of a window's picture holding anything but its background (the colour of its corner).
struct Ink {
  int rows = 0;
  int top = -1;
  int bottom = -1;
};
Ink InkOf(const XPicture& picture) {
  Ink ink;
  const std::uint8_t* background = picture.At(2, 2);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = picture.At(x, y);
      if (std::abs(p[0] - background[0]) + std::abs(p[1] - background[1]) + std::abs(p[2] - background[2]) < 90) {
        continue;
      }
      ++ink.rows;
      if (ink.top < 0) ink.top = y;
      ink.bottom = y;
      break;
    }
  }
  return ink;
}

double ShareOfColour(const XPicture& picture, std::uint32_t rgb) {
  int hits = 0, samples = 0;
  for (int y = 0; y < picture.height; y += 8) {
    for (int x = 0; x < picture.width; x += 8) {
      const std::uint8_t* p = picture.At(x, y);
      ++samples;
      if (p[0] == (rgb >> 16 & 0xff) && p[1] == (rgb >> 8 & 0xff) && p[2] == (rgb & 0xff)) ++hits;
    }
  }
  return samples ? static_cast<double>(hits) / samples : 0;
}

class MirrorAndUpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "pulseaudio", "pactl", "zbarimg"}) {
      if (!Have(program)) GTEST_SKIP() << program << " is missing (scripts/install-deps.sh installs it)";
    }
    std::filesystem::create_directories(kArtefacts);
  }

  void Save(XDesktop& desktop, const XRect& rect, const std::string& name) {
    if (auto picture = desktop.Picture(rect)) picture->SavePpm(kArtefacts / (name + ".ppm"));
  }

  // On the started hub: its permission window passed, a new headset paired and logged in with its
  // key over the network. False (with the reason added) when a step failed.
  bool Ready(HubProgram& hub, XDesktop& desktop, testing::ScriptedHeadset& link, const std::string& serial) {
    if (!desktop.Connected()) return Fail("no display");
    menuWindow = PassThePermissionWindow(desktop);
    if (!menuWindow) return Fail("no menu window, or the permission window stayed\n" + hub.Output());
    found = DiscoverHub(hub.Ports().hubUdp, 60s);
    if (!found) return Fail("no discovery answer\n" + hub.Output());
    testing::ScriptedHeadset pairing;
    if (!ConnectWhenListening(pairing, found->tcpPort)) return Fail("no hub channel");
    const NewHeadsetPairing paired = PairNewHeadset(desktop, pairing, serial, kArtefacts);
    if (!paired.key) return Fail(paired.problem);
    key = *paired.key;
    pairing.Close();
    return LogIn(link, serial);
  }
  bool LogIn(testing::ScriptedHeadset& link, const std::string& serial) {
    if (!ConnectWhenListening(link, found->tcpPort)) return Fail("no hub channel");
    if (!LoginWithKey(link, serial, key)) return Fail("the login with the key was refused");
    return true;
  }
  bool Fail(const std::string& why) {
    ADD_FAILURE() << why;
    return false;
  }

  const std::filesystem::path kArtefacts = std::filesystem::path(ULMO_TEST_ARTEFACTS) / "e2e";
  std::optional<XRect> menuWindow;
  std::optional<testing::DiscoveryAnswer> found;
  std::string key;
};

constexpr std::uint32_t kPageColour = 0x1e90ff;

TEST_F(MirrorAndUpdateEndToEnd, TheMirrorWindowLoadsNothingBeforeTheAnswerAndSaysInItsOwnWordsWhatWentWrong) {
  // The window's old starting address was the computer's own web port: nothing may knock there.
  Knock webPort(80);
  if (!webPort.Listening()) std::cout << "port 80 is taken here: whether it is knocked on is not looked at\n";
  testing::LocalHttpServer cast([](const std::string& target) {
    testing::HttpReply reply;
    reply.contentType = "text/html";
    reply.body = "<!doctype html><html><body style=\"margin:0;height:100vh;background:#1e90ff\">";
    if (target != "/cast") reply = testing::HttpReply{404, "", 0, "text/plain", std::nullopt};
    return reply;
  });

  // As root the web engine's sandbox cannot start; the variable the window's message names lets it.
  HubProgram::Options options;
  options.extraEnvironment = {"QTWEBENGINE_DISABLE_SANDBOX=1"};
  HubProgram hub(options);
  testing::ScriptedHeadset link;
  ASSERT_TRUE(hub.Start()) << hub.Output();
  XDesktop display(hub.Display());
  ASSERT_TRUE(Ready(hub, display, link, "SN-MIRROR"));

  // With a headset on the network the first row that can be chosen is "Screen mirroring".
  ASSERT_TRUE(ChooseFromMenu(display, *menuWindow, {kDown, kReturn}));
  auto start = link.Expect(16, 15s);
  ASSERT_TRUE(start) << "the window did not ask the headset to start its page\n" << hub.Output();
  EXPECT_EQ(nlohmann::json::parse(start->Text()).value("Action", ""), "Start");
  std::optional<XRect> window;
  ASSERT_TRUE(WaitUntil([&] { return (window = Untitled(display, *menuWindow)).has_value(); }, 15s));

  // The headset answers late: meanwhile nothing is loaded and nothing shows.
  std::this_thread::sleep_for(4s);
  window = Untitled(display, *menuWindow);
  ASSERT_TRUE(window);
  Save(display, *window, "mirror-before-the-answer");
  if (webPort.Listening()) {
    EXPECT_FALSE(webPort.Knocked()) << "an address was loaded before the headset answered";
  }
  auto before = display.Picture(*window);
  ASSERT_TRUE(before);
  EXPECT_EQ(InkOf(*before).rows, 0) << "the window shows something before the headset answered";
  EXPECT_EQ(hub.Logs().find("(ContentView) Mirror url: "), std::string::npos);

  // An address nobody listens on: one line of the window's own, in its middle, and no button.
  const std::uint16_t nobody = FreePort(SOCK_STREAM);
  link.Send(116, 0, nlohmann::json{{"CmdKey", start ? nlohmann::json::parse(start->Text()).value("CmdKey", "") : ""},
                                   {"Error", 0}, {"Message", "ok"}, {"IP", "127.0.0.1"}, {"Port", nobody}}
                        .dump());
  ASSERT_TRUE(WaitUntil([&] { return hub.Logs().find("(ContentView) The headset's mirror page could not be reached.") !=
                                     std::string::npos; }, 30s))
      << hub.Logs();
  std::this_thread::sleep_for(500ms);
  auto unreachable = display.Picture(*window);
  ASSERT_TRUE(unreachable);
  Save(display, *window, "mirror-unreachable");
  const Ink ink = InkOf(*unreachable);
  EXPECT_GT(ink.rows, 5) << "no message on the window";
  EXPECT_LT(ink.bottom - ink.top, 40) << "more than one line: " << ink.top << " to " << ink.bottom;
  EXPECT_NEAR((ink.top + ink.bottom) / 2.0, window->height / 2.0, 40);
  EXPECT_FALSE(BlueButton(*unreachable)) << "a button on the window";

  // The headset's page, once it answers with it, replaces the message and fills the window.
  link.Send(116, 0, nlohmann::json{{"CmdKey", "K2"}, {"Error", 0}, {"Message", "ok"}, {"IP", "127.0.0.1"},
                                   {"Port", cast.Port()}}
                        .dump());
  double share = 0;
  EXPECT_TRUE(WaitUntil([&] {
    auto now = display.Picture(*window);
    share = now ? ShareOfColour(*now, kPageColour) : 0;
    return share > 0.9;
  }, 30s)) << "the page covers " << share << " of the window";
  Save(display, *window, "mirror-page");
  if (webPort.Listening()) {
    EXPECT_FALSE(webPort.Knocked());
  }
  link.Close();
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();
}

}  // namespace
}  // namespace ulmo::test
