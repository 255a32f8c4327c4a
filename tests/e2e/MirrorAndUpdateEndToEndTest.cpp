// The mirror and client-update windows of the program run.sh starts, opened from its menu window with
// the pointer and the keyboard, against a paired headset scripted over loopback: what the mirror
// window loads and shows before and after the headset answers, and what the update window shows
// when the headset's link ends, on a second update, and on answers to a transfer it never made.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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

std::string Reply(const std::string& cmdKey, int error) {
  return nlohmann::json{{"CmdKey", cmdKey}, {"Error", error}, {"Message", error == 0 ? "success" : "failed"}}.dump();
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
    if (!ConnectWhenListening(link, found->tcpPort)) return Fail("no hub channel");
    if (!LoginWithKey(link, serial, key)) return Fail("the login with the key was refused");
    // The menu offers "Screen mirroring" once the program knows the headset is on the network; the
    // pairing link's end said otherwise a moment ago.
    auto onTheNetwork = [&] {
      const std::string logs = hub.Logs();
      const auto wifi = logs.rfind("(ULMOHubManager) Wifi connected");
      return wifi != std::string::npos &&
             (logs.rfind("(ULMOHubManager) No connection") == std::string::npos ||
              logs.rfind("(ULMOHubManager) No connection") < wifi);
    };
    if (!WaitUntil(onTheNetwork, 10s)) return Fail("the program never saw the headset on the network");
    std::this_thread::sleep_for(300ms);  // the menu is rebuilt on the program's main thread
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
  const std::string startKey = nlohmann::json::parse(start->Text()).value("CmdKey", "");
  link.Send(116, 0, nlohmann::json{{"CmdKey", startKey}, {"Error", 0}, {"Message", "ok"}, {"IP", "127.0.0.1"},
                                   {"Port", nobody}}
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

// Where "Update ULMO Desk" lies in the Status window (610 x 628): below the Connection box, at the
// right of the right column.
constexpr int kUpdateDeskX = 483, kUpdateDeskY = 310;

// The lines "<prefix><value>" the program printed after `from`, their values.
std::vector<std::string> Printed(const std::string& output, std::size_t from, const std::string& prefix) {
  std::vector<std::string> values;
  for (std::size_t at = output.find(prefix, from); at != std::string::npos; at = output.find(prefix, at + 1)) {
    auto end = output.find('\n', at);
    values.push_back(output.substr(at + prefix.size(), end == std::string::npos ? end : end - at - prefix.size()));
  }
  return values;
}

TEST_F(MirrorAndUpdateEndToEnd, TheClientUpdateWindowEndsWithItsLinkStartsFromZeroAndKeepsItsOwnResult) {
  // The program as unpacked with a client package of its own beside it, newer than the headset's.
  TempFolder unpacked;
  const std::filesystem::path program = unpacked.Path() / "ULMO_Hub";
  std::filesystem::copy_file(HubProgram::BuiltProgram(), program);
  const std::filesystem::path builtResources = HubProgram::BuiltProgram().parent_path() / "resources";
  if (std::filesystem::is_directory(builtResources)) {
    std::filesystem::copy(builtResources, unpacked.Path() / "resources", std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path client = unpacked.Path() / "resources" / "UlmoDeskClient";
  std::filesystem::create_directories(client);
  std::ofstream(client / "Version.txt", std::ios::binary) << "Name=UlmoDeskClient\nType=apk\nVersion=2.0.0\n";
  {
    // Large enough that the link can end while its chunks are still going out.
    std::string package(16 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(client / "UlmoDeskClient.apk", std::ios::binary) << package;
  }

  HubProgram::Options options;
  options.program = program;
  HubProgram hub(options);
  ASSERT_TRUE(hub.Start()) << hub.Output();
  XDesktop display(hub.Display());
  testing::ScriptedHeadset link;
  ASSERT_TRUE(Ready(hub, display, link, "SN-UPDATE"));
  const std::string olderClient = R"({"Apk":"UlmoDeskClient","VersionName":"1.0.0"})";
  link.Send(115, 0, olderClient);

  // Status is the second row that can be chosen with a headset on the network.
  ASSERT_TRUE(ChooseFromMenu(display, *menuWindow, {kDown, kDown, kReturn}));
  std::optional<XRect> status;
  ASSERT_TRUE(WaitUntil([&] { return (status = display.FindWindow("Status")).has_value(); }, 15s)) << hub.Output();
  std::this_thread::sleep_for(1s);  // the headset's version reaches the window
  Save(display, *status, "update-status-window");

  // Opens the update window with "Update ULMO Desk"; the install request's key.
  auto openUpdate = [&](const std::string& name) -> std::optional<std::string> {
    display.Click(status->x + kUpdateDeskX, status->y + kUpdateDeskY);
    std::optional<XRect> window;
    if (!WaitUntil([&] { return (window = display.FindWindow("Software update")).has_value(); }, 10s)) {
      ADD_FAILURE() << name << ": no update window";
      return std::nullopt;
    }
    auto request = link.Expect(20, 10s);
    if (!request) {
      ADD_FAILURE() << name << ": no install request";
      return std::nullopt;
    }
    return nlohmann::json::parse(request->Text()).value("CmdKey", "");
  };
  // OK sits at the right end of the bar's row; the bar's own blue stays beside it after a failure,
  // so only the window's right end is looked at.
  auto okButton = [&](const XRect& window) -> std::optional<std::pair<int, int>> {
    const XRect right{window.x + window.width - 120, window.y, 120, window.height};
    auto picture = display.Picture(right);
    auto button = picture ? BlueButton(*picture) : std::nullopt;
    if (!button) return std::nullopt;
    return std::pair<int, int>(right.x + button->first, right.y + button->second);
  };
  auto buttonShown = [&] {
    auto window = display.FindWindow("Software update");
    return window && okButton(*window).has_value();
  };
  auto closeUpdate = [&] {
    auto window = display.FindWindow("Software update");
    auto button = window ? okButton(*window) : std::nullopt;
    ASSERT_TRUE(button) << "no OK on the update window";
    display.Click(button->first, button->second);
    EXPECT_TRUE(WaitUntil([&] { return !display.FindWindow("Software update"); }, 10s)) << "OK left it open";
  };

  // A whole update; then failures the program never asked for, under a key it never issued.
  auto first = openUpdate("first update");
  ASSERT_TRUE(first);
  link.Send(120, 0, Reply(*first, 0));
  ASSERT_TRUE(link.Expect(22, 60s)) << "the package was not sent whole";
  link.Send(122, 0, Reply(*first, 0));
  ASSERT_TRUE(link.Expect(23, 10s));
  link.Send(123, 0, Reply(*first, 0));
  ASSERT_TRUE(link.Expect(15, 10s));
  link.Send(115, 0, olderClient);
  ASSERT_TRUE(WaitUntil([&] { return hub.Output().find("current state: Install success") != std::string::npos; }, 10s));
  EXPECT_TRUE(WaitUntil(buttonShown, 5s));
  const std::size_t afterSuccess = hub.Output().size();
  for (std::int32_t type : {120, 122, 123}) link.Send(type, 0, Reply("NEVERISSUED", 7));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Printed(hub.Output(), afterSuccess, "current state: "), std::vector<std::string>{})
      << "a stray answer moved the finished update";
  EXPECT_TRUE(buttonShown());
  Save(display, *display.FindWindow("Software update"), "update-success-after-stray-answers");
  closeUpdate();

  // The second update in the run starts from nothing, not from the first one's whole package.
  const std::size_t beforeSecond = hub.Output().size();
  auto second = openUpdate("second update");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  std::this_thread::sleep_for(1s);
  const auto shares = Printed(hub.Output(), beforeSecond, "Install client progress: ");
  EXPECT_FALSE(shares.empty()) << "the window does not follow the sending";
  for (const auto& share : shares) EXPECT_EQ(share, "0") << "before the headset took anything";
  EXPECT_FALSE(buttonShown());
  Save(display, *display.FindWindow("Software update"), "update-second-before-the-answer");

  // Its link ends while the package goes out: the window's wait ends with its failure state.
  while (link.Next(100ms)) {
  }  // the first package's chunks
  link.Send(120, 0, Reply(*second, 0));
  ASSERT_TRUE(link.Expect(21, 10s));
  const std::size_t beforeDrop = hub.Output().size();
  const auto dropped = std::chrono::steady_clock::now();
  link.Close();
  EXPECT_TRUE(WaitUntil([&] { return !Printed(hub.Output(), beforeDrop, "current state: Error").empty(); }, 10s))
      << "the window still waits for a package that cannot arrive";
  EXPECT_TRUE(WaitUntil(buttonShown, 5s));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped);
  std::cout << "the update window showed its failure " << waited.count() << " ms after the link ended\n";
  EXPECT_LT(waited, 5s);
  Save(display, *display.FindWindow("Software update"), "update-link-ended");
  closeUpdate();
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();
}

}  // namespace
}  // namespace ulmo::test
