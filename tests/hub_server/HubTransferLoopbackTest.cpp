// Installing the headset client and collecting the headset's logs end to end: the hub server on a
// real hub channel over loopback TCP, the scripted headset playing the other side.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "tests/hub_server/HubLoopbackFixture.h"
#include "tests/hub_server/TransferFixture.h"

namespace ulmo::test {
namespace {

using namespace std::chrono_literals;
using ulmo::testing::HeadsetPacket;

// The upload limit handed to the hub through maxUploadBytes; the hostile-upload cases announce one
// byte above it.
constexpr std::int64_t kCap = 64 * 1024;
// The file name the hub asks the headset to collect, and the name the archive is written under.
constexpr const char* kArchiveName = "ULMODeskHmdLog.zip";

class HubTransferLoopbackTest : public HubLoopbackFixture {
 protected:
  // Points the hub at the package and the log folder before it starts. It writes a 3000-byte log
  // and a 700-byte log in a subfolder, which the hub's own archive must contain, and the
  // 20000-byte package.
  void Customize(HubServerDependencies& deps) override {
    deps.clientPackagePath = packagePath;
    deps.logsFolder = logsFolder;
    deps.maxUploadBytes = kCap;
    std::filesystem::create_directories(logsFolder / "older");
    WriteFile(logsFolder / "HubLog-2026-12-16.log", PatternBytes(3000, 1));
    WriteFile(logsFolder / "older" / "DeskLog-2026-12-15.log", PatternBytes(700, 2));
    WriteFile(packagePath, package);
  }
  // The headset connects and logs in with the pairing key. A successful login is followed by an
  // apk version query, and the barrier then takes whatever else the login sent, so each test
  // starts with nothing pending.
  void SetUp() override {
    HubLoopbackFixture::SetUp();
    ConnectHeadset();
    headset.Send(hubtype::kLoginRequest, 0, std::string(R"({"SN":"SN-1","Key":")") + kPairingKey + R"("})");
    auto login = headset.Expect(hubtype::kLoginResponse, 3s);
    ASSERT_TRUE(login);
    ASSERT_EQ(HubJson::parse(login->Text())["LoginResult"], 0);
    ASSERT_TRUE(headset.Expect(hubtype::kApkVersionQuery, 3s));
    Barrier();  // the rest of the login's follow-ups
  }

  // Everything the hub sent before it answers a content query sent now: the hub handles one packet
  // after the other, so the answer comes after whatever earlier packets caused. Each barrier has a
  // key of its own, so a late answer cannot end the next one.
  std::vector<HeadsetPacket> Barrier() {
    // The counter gives each barrier a fresh key, such as BARRIER1 and then BARRIER2.
    const std::string key = "BARRIER" + std::to_string(++m_barriers);
    headset.Send(hubtype::kContentGetList, 0, R"({"CmdKey":")" + key + R"("})");
    std::vector<HeadsetPacket> before;
    // Next returns nothing after 3 s of silence, which ends the loop as a failure.
    while (auto packet = headset.Next(3s)) {
      // A content answer under a different key counts as an earlier packet and is returned with
      // the others.
      if (packet->dataType == hubtype::kContentGetList && packet->Text().find(key) != std::string::npos) return before;
      before.push_back(std::move(*packet));
    }
    ADD_FAILURE() << "no answer to the content query after " << before.size() << " packets";
    return before;
  }
  static std::vector<std::int32_t> Types(const std::vector<HeadsetPacket>& packets) {
    std::vector<std::int32_t> types;
    for (const auto& p : packets) types.push_back(p.dataType);
    return types;
  }

  struct Offer {
    std::string key;
    std::int32_t channel = 0;
    std::string text;
  };
  // Waits for one install request (type 20), which must come at priority -1 on channel 0. It
  // returns its CmdKey, the DataChannel the chunks will use, and its text, which the closing
  // request must repeat; it returns an empty Offer on timeout.
  Offer ExpectInstallRequest() {
    auto request = headset.Expect(20, 3s);
    if (!request) {
      ADD_FAILURE() << "no install request";
      return {};
    }
    EXPECT_EQ(request->priority, -1);
    EXPECT_EQ(request->dataChannel, 0);
    HubJson json = HubJson::parse(request->Text());
    return {json["CmdKey"], json["DataChannel"], request->Text()};
  }
  // The chunks of each channel, until this many download-complete requests have arrived.
  struct Downloads {
    // The payload of every chunk received on a channel, appended in arrival order.
    std::map<std::int32_t, std::vector<std::uint8_t>> bytes;
    std::map<std::int32_t, std::size_t> chunks;
    // The text of each download-complete request (type 22).
    std::vector<std::string> closings;
  };
  // Collects type-21 chunks, each at most 4068 bytes, and type-22 closings on channel 0 at
  // priority -1. It ignores other types and gives up after 5 s without a packet. A 20000-byte
  // package arrives as five chunks: four of 4068 bytes (16272) and one of 3728.
  Downloads ReceiveDownloads(std::size_t closings) {
    Downloads got;
    while (got.closings.size() < closings) {
      auto packet = headset.Next(5s);
      if (!packet) {
        ADD_FAILURE() << "download stopped after " << got.closings.size() << " closing requests";
        break;
      }
      if (packet->dataType == 21) {
        EXPECT_EQ(packet->priority, -1);
        EXPECT_LE(packet->payload.size(), 4068u);
        auto& bytes = got.bytes[packet->dataChannel];
        bytes.insert(bytes.end(), packet->payload.begin(), packet->payload.end());
        ++got.chunks[packet->dataChannel];
      } else if (packet->dataType == 22) {
        EXPECT_EQ(packet->priority, -1);
        EXPECT_EQ(packet->dataChannel, 0);
        got.closings.push_back(packet->Text());
      }
    }
    return got;
  }

  bool LoggedAnything(const std::string& fragment) {
    // Lines blocks until the logger has delivered everything so far, so Contains sees every line
    // logged before this call.
    log->Lines();  // waits for delivery
    return log->Contains(fragment);
  }

  int m_barriers = 0;
  // Owns the temporary folder that holds the package and the log folder.
  TempFolder files;
  std::filesystem::path packagePath = files.Path() / "UlmoDeskClient.apk";
  std::filesystem::path logsFolder = files.Path() / "ULMOHubMac";
  // 20000 bytes, so the package spans five chunks.
  std::vector<std::uint8_t> package = PatternBytes(20000, 3);
};

// ---------------------------------------------------------------------------------------------
// Installation

TEST_F(HubTransferLoopbackTest, AnInstallationRunsItsWholeSequenceWithTheStatesInOrder) {
  // Walks the whole sequence. The offer (20) is accepted (120), and the chunks (21) are followed
  // by a closing (22) that repeats the offer. Download success (122) is answered with an install
  // request (23), install success (123) with a version query, and the final answer (124) with a
  // 24.
  Collected<std::string> states;
  server->SetInstallClientStateCallback(states.Callback());
  server->InstallApk();
  Offer offer = ExpectInstallRequest();
  // The offer's members come in a fixed order, and the MD5 is of the package bytes.
  EXPECT_EQ(offer.text, R"({"CmdKey":")" + offer.key + R"(","DataChannel":)" + std::to_string(offer.channel) +
                            R"(,"FileName":"UlmoDeskClient","FileLength":20000,"FileMD5":")" + Md5Of(package) +
                            R"("})");

  headset.Send(120, 0, Reply(offer.key, 0));
  Downloads got = ReceiveDownloads(1);
  EXPECT_EQ(got.bytes[offer.channel], package);
  // Five chunks, as traced in ReceiveDownloads.
  EXPECT_EQ(got.chunks[offer.channel], 5u);
  EXPECT_EQ(got.closings, std::vector<std::string>{offer.text});
  // Progress reaches 1.0 once every chunk is out.
  EXPECT_EQ(server->DownloadProgress(), 1.0);

  headset.Send(122, 0, Reply(offer.key, 0));
  auto install = headset.Expect(23, 3s);
  ASSERT_TRUE(install);
  // Unlike the other requests of the sequence, the install request goes out at priority 0.
  EXPECT_EQ(install->priority, 0);
  EXPECT_EQ(install->Text(), R"({"CmdKey":")" + offer.key + R"(","FileName":"UlmoDeskClient","FileLength":20000,)" +
                                 R"("FileMD5":")" + Md5Of(package) + R"("})");
  // The download record is dropped once the install request has gone out.
  EXPECT_TRUE(WaitUntil([&] { return server->Transfers().Downloads().empty(); }));

  headset.Send(123, 0, Reply(offer.key, 0));
  // A successful install makes the hub ask for the client version again, at priority -1.
  auto query = headset.Expect(hubtype::kApkVersionQuery, 3s);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->priority, -1);

  headset.Send(124, 0, Reply(offer.key, 0));
  auto answer = headset.Expect(24, 3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Text(), R"({"CmdKey":")" + offer.key + R"(","ErrorCode":0,"Message":"success"})");
  // Nothing else went out after the final answer.
  EXPECT_TRUE(Types(Barrier()).empty());
  EXPECT_EQ(states.Values(), (std::vector<std::string>{"Start download apk...", "Downloading apk...",
                                                       "Download complete, request install.", "Install success"}));
}

// Each case plays one way a headset refuses or breaks a step, then checks that nothing more goes
// to the headset and that the window's states end where expected. A refusal carries result 4. A
// wrong key or broken JSON leaves the window at its first state and the download record in place.
TEST_F(HubTransferLoopbackTest, EveryRefusalOrBrokenStepEndsWithAStateTheWindowCanShow) {
  struct Case {
    const char* name;
    // The headset's side after the install request; returns what the hub sent meanwhile.
    std::function<std::vector<HeadsetPacket>(const Offer&)> play;
    std::vector<std::string> states;
    // Whether FindDownload still finds the offer's key once the case has played out.
    bool recordRemains = false;
  };
  // Accepts the offer and takes all of its chunks and its closing.
  auto acceptDownload = [&](const Offer& offer) {
    headset.Send(120, 0, Reply(offer.key, 0));
    ReceiveDownloads(1);
  };
  const std::vector<Case> cases = {
      {"error in 120",
       [&](const Offer& o) {
         headset.Send(120, 0, Reply(o.key, 4));
         return Barrier();
       },
       {"Start download apk...", "Downloading apk...", "Error"}},
      {"error in 122",
       [&](const Offer& o) {
         acceptDownload(o);
         headset.Send(122, 0, Reply(o.key, 4));
         return Barrier();
       },
       {"Start download apk...", "Downloading apk...", "Error"}},
      {"error in 123",
       [&](const Offer& o) {
         acceptDownload(o);
         headset.Send(122, 0, Reply(o.key, 0));
         EXPECT_TRUE(headset.Expect(23, 3s));
         headset.Send(123, 0, Reply(o.key, 4));
         return Barrier();
       },
       {"Start download apk...", "Downloading apk...", "Download complete, request install.", "Error"}},
      {"unknown key in 120",
       [&](const Offer&) {
         headset.Send(120, 0, Reply("UNKNOWNKEY", 0));
         return Barrier();
       },
       {"Start download apk..."},
       true},
      {"malformed JSON in 120",
       [&](const Offer&) {
         headset.Send(120, 0, R"({"CmdKey":)");
         return Barrier();
       },
       {"Start download apk..."},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case collects states of its own, from a new installation on the same server.
    auto states = std::make_unique<Collected<std::string>>();
    server->SetInstallClientStateCallback(states->Callback());
    server->InstallApk();
    Offer offer = ExpectInstallRequest();
    EXPECT_EQ(Types(c.play(offer)), std::vector<std::int32_t>{}) << "nothing further goes to the headset";
    EXPECT_EQ(states->Values(), c.states);
    EXPECT_EQ(static_cast<bool>(server->Transfers().FindDownload(offer.key)), c.recordRemains);
    // The callback is cleared before `states` is destroyed at the end of the iteration.
    server->SetInstallClientStateCallback({});
  }
  // The malformed-JSON case logs this parse error.
  EXPECT_TRUE(LoggedAnything("Parse install complete JSON error "));

  // No package: the window hears "Error" and the headset hears nothing.
  std::filesystem::remove(packagePath);
  Collected<std::string> states;
  server->SetInstallClientStateCallback(states.Callback());
  // With the package removed, InstallApk reports "Error" and sends no offer.
  server->InstallApk();
  EXPECT_TRUE(Types(Barrier()).empty());
  EXPECT_EQ(states.Values(), std::vector<std::string>{"Error"});
}

// The update window shows one installation: answers under any other key, or under its key once it
// has ended, leave what it shows alone; the next installation's share sent starts from nothing.
TEST_F(HubTransferLoopbackTest, OnlyAnswersOfTheInstallationUnderWayMoveTheWindowAndOnlyUntilItEnds) {
  Collected<std::string> states;
  server->SetInstallClientStateCallback(states.Callback());
  server->InstallApk();
  Offer offer = ExpectInstallRequest();
  // Refusals under a key the hub never issued, sent before the real download starts.
  for (std::int32_t type : {120, 122, 123}) headset.Send(type, 0, Reply("NEVERISSUED", 4));
  headset.Send(120, 0, Reply(offer.key, 0));
  ReceiveDownloads(1);
  headset.Send(122, 0, Reply(offer.key, 0));
  ASSERT_TRUE(headset.Expect(23, 3s));
  headset.Send(123, 0, Reply(offer.key, 0));
  ASSERT_TRUE(headset.Expect(hubtype::kApkVersionQuery, 3s));
  // Once the installation has succeeded, refusals and a success under both the unknown key and the
  // finished key leave the states alone.
  for (const std::string& key : {std::string("NEVERISSUED"), offer.key}) {
    for (std::int32_t type : {120, 122, 123}) headset.Send(type, 0, Reply(key, 4));
    headset.Send(123, 0, Reply(key, 0));
  }
  EXPECT_TRUE(Types(Barrier()).empty()) << "a stray success asks for no client version";
  const std::vector<std::string> success = {"Start download apk...", "Downloading apk...",
                                            "Download complete, request install.", "Install success"};
  EXPECT_EQ(states.Values(), success);
  EXPECT_TRUE(LoggedAnything("ignored: not the installation under way"));

  // The finished installation leaves progress at 1.0; starting a new one resets it to 0.
  EXPECT_EQ(server->DownloadProgress(), 1.0);
  server->InstallApk();
  EXPECT_EQ(server->DownloadProgress(), 0.0) << "the new installation shows the last one's share";
  ExpectInstallRequest();
}

TEST_F(HubTransferLoopbackTest, AnInstallationWhoseLinkEndsMidTransferEndsAsFailed) {
  // Large enough that the link ends while chunks are still going out.
  WriteFile(packagePath, PatternBytes(32 * 1024 * 1024, 5));
  Collected<std::string> states;
  server->SetInstallClientStateCallback(states.Callback());
  server->InstallApk();
  Offer offer = ExpectInstallRequest();
  headset.Send(120, 0, Reply(offer.key, 0));
  // The first chunk shows that sending has begun.
  ASSERT_TRUE(headset.Expect(21, 3s));
  // Closing the headset's side ends the link in the middle of the transfer.
  headset.Close();
  ASSERT_TRUE(WaitUntil([&] { return !states.Values().empty() && states.Values().back() == "Error"; }))
      << "the window waits for a package that can no longer arrive";
  EXPECT_EQ(states.Values(), (std::vector<std::string>{"Start download apk...", "Downloading apk...", "Error"}));
  // The download record is removed when the link ends.
  EXPECT_TRUE(server->Transfers().Downloads().empty());
  EXPECT_TRUE(LoggedAnything("Installation " + offer.key + " ended: the link ended"));
  // The sending stops with the link instead of running to its end.
  const auto progress = server->DownloadProgress();
  // Progress stays the same for 300 ms, so the sending has stopped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->DownloadProgress(), progress);
  EXPECT_LT(progress.value_or(0), 1.0);
}

// A second 120 under the same key is logged as already sending. The chunks arrive only once and in
// full.
TEST_F(HubTransferLoopbackTest, ARepeatedDownloadResponseStartsNoSecondSend) {
  server->InstallApk();
  Offer offer = ExpectInstallRequest();
  headset.Send(120, 0, Reply(offer.key, 0));
  headset.Send(120, 0, Reply(offer.key, 0));
  Downloads got = ReceiveDownloads(1);
  EXPECT_EQ(got.bytes[offer.channel], package);
  ASSERT_TRUE(WaitUntil([&] { return LoggedAnything("Download " + offer.key + " is already sending"); }));
  // A second send would have queued its first chunk before the hub handled the barrier.
  EXPECT_TRUE(Types(Barrier()).empty());
}

// Two installations get keys of their own and consecutive data channels, and both packages arrive
// whole. The closings are sorted because the two sends interleave in no fixed order.
TEST_F(HubTransferLoopbackTest, TwoInstallationsSendSideBySideOnConsecutiveChannels) {
  server->InstallApk();
  server->InstallApk();
  Offer first = ExpectInstallRequest();
  Offer second = ExpectInstallRequest();
  EXPECT_EQ(second.channel, first.channel + 1);
  EXPECT_NE(first.key, second.key);
  headset.Send(120, 0, Reply(first.key, 0));
  headset.Send(120, 0, Reply(second.key, 0));
  Downloads got = ReceiveDownloads(2);
  EXPECT_EQ(got.bytes[first.channel], package);
  EXPECT_EQ(got.bytes[second.channel], package);
  std::sort(got.closings.begin(), got.closings.end());
  std::vector<std::string> offered = {first.text, second.text};
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(got.closings, offered);
}

// ---------------------------------------------------------------------------------------------
// Log collection

struct ArchiveEntry {
  // Name of the entry as stored, including its folder prefix.
  std::string name;
  // Compression method; the hub's archive is expected to use ZIP_CM_STORE.
  std::uint16_t method = 0;
  std::vector<std::uint8_t> bytes;
};

// Opens the archive read-only with consistency checks and reads every entry's name, method and
// uncompressed bytes. An entry that cannot be opened stays zero-filled at its stated size. The
// archive is closed with zip_discard, so nothing is written back.
std::vector<ArchiveEntry> ReadArchive(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    ADD_FAILURE() << "not an archive: " << path << " (libzip error " << error << ")";
    return {};
  }
  std::vector<ArchiveEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    ArchiveEntry entry{stat.name, stat.comp_method, std::vector<std::uint8_t>(stat.size)};
    if (zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(file, entry.bytes.data(), stat.size);
      zip_fclose(file);
    }
    entries.push_back(std::move(entry));
  }
  zip_discard(archive);
  return entries;
}

// One collection from the headset's side, with the variations a hostile or broken headset makes.
struct Collection {
  // Default path given in 134 and expected back in the upload request; nullopt leaves the member
  // out.
  std::optional<std::string> fileFullPath = "/sdcard/ulmo/logs/hmd.zip";
  // The FileLength given in 134, which the hub checks against kCap.
  std::int64_t announcedIn134 = 0;
  std::optional<std::int64_t> announcedIn130;  // as in 134 when none
  std::vector<std::uint8_t> sent;               // what the headset sends after 130
  std::size_t sentBefore134 = 0;                // of those bytes, sent too early as well
  std::optional<std::string> md5;               // the digest of `sent` when none
};

struct CollectionResult {
  // The hub's 133 answer to 134 carried a nonzero ErrorCode.
  bool refusedAt134 = false;
  // The final download-complete packet from the hub, if one arrived.
  std::optional<HeadsetPacket> complete;  // the 32
};

class HubCollectLogLoopbackTest : public HubTransferLoopbackTest {
 protected:
  // Plays one collection. CollectLog is answered with a 33 at priority 0; the upload record
  // supplies the data channel, and any early chunks are sent. Then 134 announces the path, length
  // and MD5 and must be answered with 133, 130 announces the length again, every chunk follows,
  // and 132 suggests another folder. The hub's 32 ends the collection, after which the upload
  // record must be gone. A refusal at 134 returns at once, with a barrier showing that no upload
  // request followed.
  CollectionResult Run(const Collection& c, const std::filesystem::path& folder) {
    CollectionResult result;
    server->CollectLog(kArchiveName, folder.string());
    auto request = headset.Expect(33, 3s);
    if (!request) {
      ADD_FAILURE() << "no collect-log request";
      return result;
    }
    EXPECT_EQ(request->priority, 0);
    std::string key = HubJson::parse(request->Text())["CmdKey"];
    EXPECT_EQ(request->Text(), R"({"CmdKey":")" + key + R"(","FileName":"ULMODeskHmdLog.zip"})");
    auto upload = server->Transfers().FindUpload(key);
    if (!upload) {
      ADD_FAILURE() << "no upload listed";
      return result;
    }
    const std::int32_t dataChannel = upload->dataChannel;
    // The MD5 of the bytes really sent, unless the case supplies a wrong one.
    const std::string md5 = c.md5.value_or(Md5Of(c.sent));
    // Chunks sent before 134, which the hub is expected to discard.
    SendChunks(dataChannel, c.sent, c.sentBefore134);

    HubJson complete = HubJson::object();
    if (c.fileFullPath) complete["FileFullPath"] = *c.fileFullPath;
    complete["FileLength"] = c.announcedIn134;
    complete["FileMD5"] = md5;
    headset.Send(134, 0, Reply(key, 0, complete));
    auto answer = headset.Expect(133, 3s);
    if (!answer) {
      ADD_FAILURE() << "134 not answered";
      return result;
    }
    if (HubJson::parse(answer->Text())["ErrorCode"] != 0) {
      result.refusedAt134 = true;
      EXPECT_TRUE(Types(Barrier()).empty()) << "no upload request after a refusal";
      return result;
    }
    EXPECT_EQ(answer->Text(), R"({"CmdKey":")" + key + R"(","ErrorCode":0,"Message":"success"})");
    auto uploadRequest = headset.Expect(30, 3s);
    if (!uploadRequest) {
      ADD_FAILURE() << "no upload request";
      return result;
    }
    EXPECT_EQ(uploadRequest->priority, -1);
    // Without a path in 134, the upload request carries "N/A".
    EXPECT_EQ(uploadRequest->Text(), R"({"CmdKey":")" + key + R"(","FileName":"ULMODeskHmdLog.zip","FileFullPath":")" +
                                         c.fileFullPath.value_or("N/A") + R"(","DataChannel":)" +
                                         std::to_string(dataChannel) + "}");
    // 130 repeats the length from 134 unless the case announces a different one.
    headset.Send(130, 0, Reply(key, 0, {{"FileLength", c.announcedIn130.value_or(c.announcedIn134)}, {"FileMD5", md5}}));
    SendChunks(dataChannel, c.sent, c.sent.size());
    // The headset's idea of where the file should go has no say.
    headset.Send(132, 0,
                 Reply(key, 0, {{"FilePath", "/tmp/ulmo-elsewhere"}, {"FileMD5", md5}, {"FileLength", c.announcedIn134}}));
    result.complete = headset.Expect(32, 5s);
    if (result.complete) EXPECT_EQ(result.complete->priority, -1);
    // A key the hub still lists after its 32 would fail here.
    EXPECT_TRUE(WaitUntil([&] { return !server->Transfers().FindUpload(key); })) << "the upload ends with its 32";
    return result;
  }
  // Sends the first `count` bytes in 4068-byte pieces on the data channel; a count of 0 sends
  // nothing. 9000 bytes go out as 4068, 4068 and 864.
  void SendChunks(std::int32_t dataChannel, const std::vector<std::uint8_t>& bytes, std::size_t count) {
    for (std::size_t at = 0; at < count; at += 4068) {
      headset.Send(131, dataChannel, bytes.data() + at, std::min<std::size_t>(4068, count - at));
    }
  }
  // The expected text of the 32: Error 0 when the archive was written, Error 1 otherwise.
  static std::string Complete(bool written, const std::string& key) {
    return R"({"CmdKey":")" + key + (written ? R"(","Error":0,"Message":"Successed"})" : R"(","Error":1,"Message":"Failed"})");
  }
  // Sorted so that comparisons do not depend on the order in which the directory is read.
  static std::vector<std::string> Listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Checks collection-progress reports, a full collection, the hub's own archive written beside the
// headset's, and a stale hub archive being replaced.
TEST_F(HubCollectLogLoopbackTest, ACollectionWritesTheHeadsetsArchiveAndTheHubsOwnBesideIt) {
  Collected<double> collected;
  Collected<double> uploaded;
  server->SetCollectLogProgressCallback(collected.Callback());
  server->SetUploadLogProgressCallback(uploaded.Callback());
  TempFolder out;
  // A stale archive of an earlier export is replaced, not kept.
  WriteFile(out.Path() / "ULMOHubMac.zip", PatternBytes(100, 9));

  server->CollectLog(kArchiveName, out.Path().string());
  auto request = headset.Expect(33, 3s);
  ASSERT_TRUE(request);
  std::string key = HubJson::parse(request->Text())["CmdKey"];
  headset.Send(133, 0, Reply(key, 0, {{"Progress", 40}}));
  // The 133 without a Progress member causes no callback, so only 40 and 100 are collected.
  headset.Send(133, 0, Reply(key, 0));  // no "Progress": no call
  headset.Send(133, 0, Reply(key, 0, {{"Progress", 100}}));
  Barrier();
  EXPECT_EQ(collected.Values(), (std::vector<double>{40.0, 100.0}));
  // The rest of the sequence as any collection runs it.
  server->Transfers().FindUpload(key);  // still listed
  // A 132 under a key that was never issued is ignored.
  headset.Send(132, 0, Reply("SOMEOTHER1", 0));
  EXPECT_TRUE(Types(Barrier()).empty()) << "an unknown key gets no 32";

  Collection c;
  c.sent = PatternBytes(10000, 5);
  c.announcedIn134 = 10000;
  // The first collection is left open; a second one runs the sequence.
  CollectionResult result = Run(c, out.Path());
  ASSERT_TRUE(result.complete);
  EXPECT_EQ(HubJson::parse(result.complete->Text())["Error"], 0);
  EXPECT_EQ(ReadFile(out.Path() / kArchiveName), c.sent);
  // The folder named in 132 was not used.
  EXPECT_FALSE(std::filesystem::exists("/tmp/ulmo-elsewhere"));
  auto shares = uploaded.Values();
  // 10000 bytes come as chunks of 4068, 4068 and 1864, so the shares are 0.4068, 0.8136 and 1.0.
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_DOUBLE_EQ(shares[0], 4068.0 / 10000.0);
  EXPECT_DOUBLE_EQ(shares.back(), 1.0);

  // The hub's own logs: the log folder's name roots every entry, each stored as it is.
  EXPECT_EQ(Listing(out.Path()), (std::vector<std::string>{"ULMODeskHmdLog.zip", "ULMOHubMac.zip"}));
  auto entries = ReadArchive(out.Path() / "ULMOHubMac.zip");
  std::map<std::string, ArchiveEntry> byName;
  for (auto& e : entries) {
    // An rfind from position 0 that returns 0 means the name starts with the log folder's name.
    EXPECT_EQ(e.name.rfind("ULMOHubMac/", 0), 0u) << e.name;
    EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;
    byName[e.name] = e;
  }
  EXPECT_EQ(byName["ULMOHubMac/HubLog-2026-12-16.log"].bytes, PatternBytes(3000, 1));
  EXPECT_EQ(byName["ULMOHubMac/older/DeskLog-2026-12-15.log"].bytes, PatternBytes(700, 2));
  // The subfolder is stored as an entry of its own.
  EXPECT_TRUE(byName.count("ULMOHubMac/older/"));
}

// After every broken or hostile upload, the previous file stays in place, no temporary file
// remains, and the 32 reports failure unless the bytes match. A refusal at 134 happens when the
// announced length is above the cap or negative.
TEST_F(HubCollectLogLoopbackTest, AHostileOrBrokenUploadPutsNothingInPlaceAndSaysSo) {
  auto bytes = PatternBytes(9000, 4);
  auto take = [&](std::size_t n) { return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n); };
  struct Case {
    const char* name;
    Collection collection;
    bool refusedAt134;
    bool written;
  };
  // In the first case, 5000 bytes (4068 + 932) are sent before 134 and dropped; the full 9000 sent
  // later are written.
  const std::vector<Case> cases = {
      {"chunks before 134 are not kept", {.announcedIn134 = 9000, .sent = take(9000), .sentBefore134 = 5000}, false, true},
      {"bytes beyond the announced length", {.announcedIn134 = 8000, .sent = take(9000)}, false, false},
      {"fewer bytes than announced", {.announcedIn134 = 9000, .sent = take(8000)}, false, false},
      {"above the cap in 134", {.announcedIn134 = kCap + 1, .sent = take(9000)}, true, false},
      {"above the cap in 130", {.announcedIn134 = 9000, .announcedIn130 = kCap + 1, .sent = take(9000)}, false, false},
      {"negative length", {.announcedIn134 = -1, .sent = {}}, true, false},
      {"length 0, no path", {.fileFullPath = std::nullopt, .announcedIn134 = 0, .sent = {}}, false, true},
      {"MD5 mismatch",
       {.announcedIn134 = 9000, .sent = take(9000), .md5 = std::string("0123456789abcdef0123456789abcdef")},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder out;
    const auto previous = PatternBytes(50, 8);
    WriteFile(out.Path() / kArchiveName, previous);
    Collected<double> uploaded;
    server->SetUploadLogProgressCallback(uploaded.Callback());

    CollectionResult result = Run(c.collection, out.Path());
    EXPECT_EQ(result.refusedAt134, c.refusedAt134);
    if (!c.refusedAt134) {
      ASSERT_TRUE(result.complete);
      std::string key = HubJson::parse(result.complete->Text())["CmdKey"];
      EXPECT_EQ(result.complete->Text(), Complete(c.written, key));
    }
    // A failed collection leaves the 50-byte file that was there before.
    EXPECT_EQ(ReadFile(out.Path() / kArchiveName), c.written ? c.collection.sent : previous);
    // No temporary file stays behind; the hub's archive only follows a written file.
    EXPECT_EQ(Listing(out.Path()), c.written ? (std::vector<std::string>{kArchiveName, "ULMOHubMac.zip"})
                                             : std::vector<std::string>{kArchiveName});
    for (double share : uploaded.Values()) {
      EXPECT_GE(share, 0.0);
      EXPECT_LE(share, 1.0);
    }
    // A collection that announces no positive length reports no progress.
    if (c.collection.announcedIn134 <= 0) EXPECT_TRUE(uploaded.Values().empty());
    if (c.written && !c.collection.sent.empty()) {
      // One share per kept chunk: bytes that came too early count for nothing.
      EXPECT_EQ(uploaded.Values().size(), (c.collection.sent.size() + 4067) / 4068);
      EXPECT_EQ(uploaded.Values().back(), 1.0);
    }
    server->SetUploadLogProgressCallback({});
  }
}

// An empty name, a dot name, a path or a name with an embedded NUL sends no request, lists no
// upload and writes nothing.
TEST_F(HubCollectLogLoopbackTest, ANameThatIsNotAPlainFileNameStartsNoCollection) {
  TempFolder out;
  const std::vector<std::string> names = {"", ".", "..", "../escape.zip", "sub/escape.zip", "/tmp/escape.zip",
                                          std::string("a\0b", 3)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    server->CollectLog(name, out.Path().string());
  }
  // The barrier shows that no collect-log request went out for any of the names.
  EXPECT_TRUE(Types(Barrier()).empty());
  EXPECT_TRUE(server->Transfers().Uploads().empty());
  EXPECT_TRUE(Listing(out.Path()).empty());
}

}  // namespace
}  // namespace ulmo::test
