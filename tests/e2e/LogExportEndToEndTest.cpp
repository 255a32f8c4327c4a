// The log export as a user starts it from the status window of the program run.sh starts, with a
// scripted headset answering the collect request: what the export ends with and what the archive in
// the downloads folder holds, for an upload accepted, refused or cut off by a reconnect, and for a
// stranger holding the hub channel when the window opens.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/HeadsetSteps.h"
#include "tests/e2e/HubProgram.h"
#include "tests/e2e/PairingWindow.h"
#include "tests/e2e/XDesktop.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHeadset;

// Hub channel types of a log collection, from the headset's side.
constexpr std::int32_t kUploadRequest = 30;
constexpr std::int32_t kUploadCompleteResponse = 32;
constexpr std::int32_t kCollectRequest = 33;
constexpr std::int32_t kUploadResponse = 130;
constexpr std::int32_t kUploadChunk = 131;
constexpr std::int32_t kUploadComplete = 132;
constexpr std::int32_t kCollectProgress = 133;
constexpr std::int32_t kCollectComplete = 134;
constexpr std::size_t kChunk = 4068;

constexpr const char* kSerial = "SN-LOG-EXPORT";
constexpr const char* kExportWindow = "Save log";
constexpr const char* kStatusWindow = "Status";
constexpr const char* kNotCollected = "Collect log finished without the headset's log";
constexpr std::uint32_t kDown = 0xff54, kReturn = 0xff0d;

bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return text;
}

// Every entry of a ZIP archive with its bytes.
std::map<std::string, std::string> ZipEntries(const std::filesystem::path& archive) {
  std::map<std::string, std::string> entries;
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!zip) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    if (zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(file, bytes.data(), stat.size);
      zip_fclose(file);
    }
    entries[stat.name] = bytes;
  }
  zip_close(zip);
  return entries;
}

// The headset's answer to a request with this key: success and the extra members.
std::string Answer(const std::string& key, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json answer{{"CmdKey", key}, {"Error", 0}, {"Message", "success"}};
  answer.update(extra);
  return answer.dump();
}

// How the headset announces its archive.
struct Announced {
  bool md5Right = true;
  // The length given in 134, 130 and 132; none: no length at all.
  std::optional<std::int64_t> lengthOffBy = 0;
};

bool Failed(std::string& problem, const char* why) {
  problem = why;
  return false;
}

// The key of the collect request that reaches the link within the limit.
std::optional<std::string> AwaitCollectRequest(ScriptedHeadset& link, std::chrono::milliseconds limit) {
  auto request = link.Expect(kCollectRequest, limit);
  if (!request) return std::nullopt;
  auto json = nlohmann::json::parse(request->Text(), nullptr, false);
  if (!json.is_object() || !json.contains("CmdKey") || !json["CmdKey"].is_string()) return std::nullopt;
  return json["CmdKey"].get<std::string>();
}

// The headset's side of one collection after the collect request: progress to 100, the archive
// announced, then its bytes in chunks and the upload-complete request. It stops after `chunks`
// chunks when that is given (a link about to drop). False when the hub did not answer as the
// protocol goes.
bool SendArchive(ScriptedHeadset& link, const std::string& key, const std::string& archive, const Announced& how,
                 std::optional<std::size_t> chunks = std::nullopt) {
  nlohmann::json announced{{"FileFullPath", "/sdcard/UlmoDesk/Logs.zip"},
                           {"FileMD5", how.md5Right ? Md5(archive) : std::string(32, '0')}};
  if (how.lengthOffBy) announced["FileLength"] = static_cast<std::int64_t>(archive.size()) + *how.lengthOffBy;
  if (!link.Send(kCollectProgress, 0, Answer(key, {{"Progress", 100}}))) return false;
  if (!link.Send(kCollectComplete, 0, Answer(key, announced))) return false;
  auto request = link.Expect(kUploadRequest, 10s);
  if (!request) return false;
  auto json = nlohmann::json::parse(request->Text(), nullptr, false);
  if (!json.is_object() || json.value("CmdKey", "") != key || !json.contains("DataChannel")) return false;
  const std::int32_t channel = json["DataChannel"].get<std::int32_t>();
  if (!link.Send(kUploadResponse, 0, Answer(key, announced))) return false;
  for (std::size_t at = 0, sent = 0; at < archive.size(); at += kChunk, ++sent) {
    if (chunks && sent == *chunks) return true;
    const std::size_t size = std::min(kChunk, archive.size() - at);
    if (!link.Send(kUploadChunk, channel, archive.data() + at, size)) return false;
  }
  announced["FilePath"] = "/sdcard/UlmoDesk";
  if (!link.Send(kUploadComplete, 0, Answer(key, announced))) return false;
  return link.Expect(kUploadCompleteResponse, 10s).has_value();
}

class LogExportEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "pulseaudio", "pactl", "zbarimg"}) {
      if (!Have(program)) GTEST_SKIP() << program << " is missing (scripts/install-deps.sh installs it)";
    }
    std::filesystem::create_directories(kArtefacts);
  }

  // Opens the status window from the menu window: its button drops the menu, whose first row is
  // Status.
  bool OpenStatusWindow(XDesktop& desktop) {
    std::optional<XRect> menu, permission;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      for (const XRect& window : desktop.FindWindows("ULMO Hub")) {
        (window.width <= 300 && window.height <= 200 ? menu : permission) = window;
      }
      if (menu && permission) break;
      std::this_thread::sleep_for(200ms);
    }
    if (!menu) return false;
    // The permission window of a first run holds the others until its Done (lower right) is pressed.
    if (permission) {
      desktop.Click(permission->x + permission->width - 64, permission->y + permission->height - 86);
      std::this_thread::sleep_for(500ms);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      desktop.Click(menu->x + menu->width / 2, menu->y + menu->height - 20);
      std::this_thread::sleep_for(800ms);
      desktop.Key(kDown);
      std::this_thread::sleep_for(200ms);
      desktop.Key(kReturn);
      if (WaitUntil([&] { return desktop.FindWindow(kStatusWindow).has_value(); }, 5s)) return true;
    }
    return false;
  }

  // Presses "Export log", the white button at the right end of the status window's "Report
  // issue" row; true once the export window shows.
  bool OpenExportWindow(XDesktop& desktop) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto status = desktop.FindWindow(kStatusWindow);
      if (!status) return false;
      desktop.Raise(kStatusWindow);
      desktop.Click(status->x + kExportButtonX, status->y + kExportButtonY);
      if (WaitUntil([&] { return desktop.FindWindow(kExportWindow).has_value(); }, 5s)) return true;
    }
    return false;
  }

  void SaveScreen(XDesktop& desktop, const std::string& name) {
    auto [width, height] = desktop.ScreenSize();
    if (auto picture = desktop.Picture({0, 0, width, height})) picture->SavePpm(kArtefacts / (name + ".ppm"));
  }

  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
  }

  static constexpr int kExportButtonX = 512;
  static constexpr int kExportButtonY = 391;
  const std::filesystem::path kArtefacts = std::filesystem::path(ULMO_TEST_ARTEFACTS) / "e2e";
};

// One hub and one paired headset for the whole table; each case opens the export window, plays the
// headset's side and closes the window again.
TEST_F(LogExportEndToEnd, TheExportEndsSayingWhetherTheHeadsetsLogIsInTheArchive) {
  HubProgram hub;
  ASSERT_TRUE(hub.Start()) << hub.Output();
  XDesktop desktop(hub.Display());
  ASSERT_TRUE(desktop.Connected());
  auto found = DiscoverHub(hub.Ports().hubUdp, 60s);
  ASSERT_TRUE(found) << hub.Output();
  const std::uint16_t port = found->tcpPort;
  std::string key;
  {
    ScriptedHeadset pairing;
    ASSERT_TRUE(ConnectWhenListening(pairing, port));
    const NewHeadsetPairing paired = PairNewHeadset(desktop, pairing, kSerial, kArtefacts);
    ASSERT_TRUE(paired.key) << paired.problem;
    key = *paired.key;
  }
  ASSERT_TRUE(OpenStatusWindow(desktop)) << "no status window\n" << hub.Output();
  std::this_thread::sleep_for(500ms);
  SaveScreen(desktop, "log-export-status");
  const std::filesystem::path archive = hub.Home() / "Downloads" / "ULMODeskLog.zip";

  // A log archive the size of a few chunks, its bytes different everywhere.
  std::string headsetLog(3 * kChunk + 1234, '\0');
  for (std::size_t i = 0; i < headsetLog.size(); ++i) headsetLog[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);

  enum class Expect { InArchive, NotCollected };
  struct Case {
    const char* name;
    // The headset's side once the window is open; false when the hub did not play along.
    std::function<bool(std::string& problem)> play;
    Expect expect;
  };
  auto link = std::make_unique<ScriptedHeadset>();
  auto logIn = [&](ScriptedHeadset& headset) {
    return ConnectWhenListening(headset, port) && LoginWithKey(headset, kSerial, key);
  };
  auto collect = [&](Announced how) {
    return [&, how](std::string& problem) {
      auto request = AwaitCollectRequest(*link, 15s);
      if (!request) return Failed(problem, "no collect request");
      if (!SendArchive(*link, *request, headsetLog, how)) return Failed(problem, "the upload did not go as the protocol goes");
      return true;
    };
  };
  const Case cases[] = {
      {"upload accepted", collect({}), Expect::InArchive},
      {"MD5 wrong", collect({.md5Right = false}), Expect::NotCollected},
      {"length wrong", collect({.lengthOffBy = -1000}), Expect::NotCollected},
      {"no length", collect({.lengthOffBy = std::nullopt}), Expect::NotCollected},
      {"headset reconnects mid-upload",
       [&](std::string& problem) {
         auto request = AwaitCollectRequest(*link, 15s);
         if (!request) return Failed(problem, "no collect request");
         if (!SendArchive(*link, *request, headsetLog, {}, 2)) return Failed(problem, "the upload did not start");
         link = std::make_unique<ScriptedHeadset>();
         if (!logIn(*link)) return Failed(problem, "no login after the reconnect");
         auto again = AwaitCollectRequest(*link, 15s);
         if (!again) return Failed(problem, "the collection did not start again");
         if (*again == *request) return Failed(problem, "the ended collection's key came again");
         if (!SendArchive(*link, *again, headsetLog, {})) return Failed(problem, "the second upload failed");
         return true;
       },
       Expect::InArchive},
  };

  ASSERT_TRUE(logIn(*link)) << hub.Output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t failuresBefore = Count(hub.Logs(), kNotCollected);
    std::filesystem::remove(archive);
    ASSERT_TRUE(OpenExportWindow(desktop)) << "no export window\n" << hub.Output();
    std::string problem;
    EXPECT_TRUE(c.play(problem)) << problem;
    if (c.expect == Expect::InArchive) {
      // The headset's archive is added to the computer's once written, byte for byte.
      EXPECT_TRUE(WaitUntil([&] { return ZipEntries(archive).count("ULMODeskHmdLog.zip") == 1; }, 10s));
      auto entries = ZipEntries(archive);
      EXPECT_TRUE(entries["ULMODeskHmdLog.zip"] == headsetLog)
          << "the entry holds " << entries["ULMODeskHmdLog.zip"].size() << " bytes, not the headset's archive";
      EXPECT_GT(entries.size(), 1u) << "the computer's logs are missing";
      EXPECT_EQ(Count(hub.Logs(), kNotCollected), failuresBefore);
    } else {
      // Said once, within a few ticks; the archive holds the computer's logs alone.
      EXPECT_TRUE(WaitUntil([&] { return Count(hub.Logs(), kNotCollected) > failuresBefore; }, 10s))
          << "the export did not end saying the headset's log is missing";
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(Count(hub.Logs(), kNotCollected), failuresBefore + 1);
      auto entries = ZipEntries(archive);
      EXPECT_FALSE(entries.empty());
      EXPECT_EQ(entries.count("ULMODeskHmdLog.zip"), 0u);
    }
    SaveScreen(desktop, std::string("log-export-") + c.name);
    desktop.Close(kExportWindow);
    ASSERT_TRUE(WaitUntil([&] { return !desktop.FindWindow(kExportWindow); }, 5s)) << "the export window stays";
  }

  // A stranger holds the channel when the window opens and is never asked; the paired headset that
  // logs in afterwards is, and its archive is added.
  {
    SCOPED_TRACE("stranger holds the channel, then the headset logs in");
    link->Close();
    std::this_thread::sleep_for(500ms);
    ScriptedHeadset stranger;
    ASSERT_TRUE(ConnectWhenListening(stranger, port));
    std::this_thread::sleep_for(500ms);
    std::filesystem::remove(archive);
    ASSERT_TRUE(OpenExportWindow(desktop)) << "no export window\n" << hub.Output();
    EXPECT_FALSE(AwaitCollectRequest(stranger, 3s)) << "the stranger was asked for its logs";
    link = std::make_unique<ScriptedHeadset>();
    ASSERT_TRUE(logIn(*link)) << hub.Output();
    auto request = AwaitCollectRequest(*link, 15s);
    ASSERT_TRUE(request) << "the headset that logged in was not asked\n" << hub.Output();
    EXPECT_TRUE(SendArchive(*link, *request, headsetLog, {}));
    EXPECT_TRUE(WaitUntil([&] { return ZipEntries(archive).count("ULMODeskHmdLog.zip") == 1; }, 10s));
    EXPECT_TRUE(ZipEntries(archive)["ULMODeskHmdLog.zip"] == headsetLog) << "not the headset's archive";
    EXPECT_FALSE(stranger.Expect(kCollectRequest, 0ms)) << "the stranger was asked for its logs";
    SaveScreen(desktop, "log-export-stranger");
  }
  link->Close();
  EXPECT_EQ(hub.Stop(), 0) << hub.Output();
}

}  // namespace
}  // namespace ulmo::test
