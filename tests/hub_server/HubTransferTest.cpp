// Sending the headset-client package on the fake channel: chunks, the closing request, progress,
// channel numbers, and the package going missing or changing.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/hub_server/HubFixture.h"
#include "tests/hub_server/TransferFixture.h"

namespace ulmo::test {
namespace {

// Lets a test look at the server at the moment each packet is handed to the channel.
class ProbeChannel : public FakePacketChannel {
 public:
  // Takes a copy of the probe under the mutex and calls it outside the lock, before the base class
  // records the packet. The probe therefore sees the server just before this packet counts as
  // sent, and a slow probe does not hold up SetProbe.
  void SendData(std::int32_t dataType, std::int32_t priority, std::int32_t channel, const void* bytes,
                std::int32_t length) override {
    std::function<void(std::int32_t)> probe;
    {
      std::lock_guard lock(m_probeMutex);
      probe = onSend;
    }
    if (probe) probe(dataType);
    FakePacketChannel::SendData(dataType, priority, channel, bytes, length);
  }
  // Reports congestion to the first `calls` questions.
  bool IsSendCongested() const override {
    // Counts congestedAnswers down by one for each question answered with congestion. Once it
    // reaches zero, every later question gets false, so the sender can go on.
    if (congestedAnswers.load() <= 0) return false;
    --congestedAnswers;
    return true;
  }
  void SetProbe(std::function<void(std::int32_t)> probe) {
    std::lock_guard lock(m_probeMutex);
    onSend = std::move(probe);
  }

 private:
  std::mutex m_probeMutex;
  std::function<void(std::int32_t)> onSend;

 public:
  // It is mutable so the const IsSendCongested can count it down. It is atomic because the sender
  // thread asks while a test's probe reads it.
  mutable std::atomic<int> congestedAnswers{0};
};

class HubTransferTest : public HubFixture {
 protected:
  // The channel factory stores the one ProbeChannel twice: as probe, for the probe-only members,
  // and as the fixture's channel. Package and logs both point into this test's temporary folder.
  // Logging in over USB comes last, because transfers are asked of a logged-in headset.
  HubServer& StartWithPackage() {
    HubServerDependencies deps = Dependencies();
    deps.makeChannel = [this] {
      auto made = std::make_unique<ProbeChannel>();
      probe = made.get();
      channel = made.get();
      return made;
    };
    deps.clientPackagePath = packagePath;
    deps.logsFolder = files.Path();
    Start(std::move(deps));
    LogInOverUsb();
    return *server;
  }
  // The install request's members, after InstallApk.
  HubJson TakeInstallRequest() {
    // Type 20 carries the install request. Exactly one is expected, and the channel's record is
    // then cleared so later counts start from nothing. With no request an empty object comes back,
    // so the test fails on the expectation rather than on parsing.
    auto requests = SentTexts(20);
    EXPECT_EQ(requests.size(), 1u);
    channel->TakeSent();
    return requests.empty() ? HubJson::object() : HubJson::parse(requests.back());
  }
  std::size_t CountSent(std::int32_t type) { return SentTexts(type).size(); }
  // A whole collection into the folder; gives the text of the upload-complete response.
  std::string Collect(const std::filesystem::path& folder, const std::vector<std::uint8_t>& bytes) {
    channel->TakeSent();
    server->CollectLog("ULMODeskHmdLog.zip", folder.string());
    auto upload = server->Transfers().Uploads().back();
    const HubJson announced = {{"FileLength", bytes.size()}, {"FileMD5", Md5Of(bytes)}};
    Receive(134, Reply(upload->cmdKey, 0, announced), ConnectionTypes::USB);
    Receive(130, Reply(upload->cmdKey, 0, announced), ConnectionTypes::USB);
    channel->Receive(131, upload->dataChannel, bytes, ConnectionTypes::USB);
    Receive(132, Reply(upload->cmdKey, 0, announced), ConnectionTypes::USB);
    auto answers = SentTexts(32);
    return answers.empty() ? "" : answers.back();
  }

  TempFolder files;
  // This must be declared after files, because it is initialised from files.Path().
  std::filesystem::path packagePath = files.Path() / "UlmoDeskClient.apk";
  ProbeChannel* probe = nullptr;
  Collected<std::string> states;
};

TEST_F(HubTransferTest, PackagesGoInChunksOfAtMost4068BytesThenTheDownloadCompleteRequest) {
  StartWithPackage();
  std::mutex progressMutex;
  std::vector<std::optional<double>> seenAtChunk;
  probe->SetProbe([&](std::int32_t type) {
    if (type != 21) return;
    std::lock_guard lock(progressMutex);
    seenAtChunk.push_back(server->DownloadProgress());
  });
  // An empty optional, not 0, is the value before any download has started.
  EXPECT_FALSE(server->DownloadProgress()) << "none before the first download";

  // The sizes sit around the 4068-byte chunk boundary. 0 gives no chunks, 4067 and 4068 give one,
  // 4069 gives 4068 plus 1, and 8136 gives exactly two.
  const std::vector<std::size_t> sizes = {0, 1, 4067, 4068, 4069, 8136, 1024 * 1024 + 3};
  // Data channels start at 1 and rise by one with each installation in the loop.
  std::int32_t expectedChannel = 1;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto package = PatternBytes(size, static_cast<unsigned>(size));
    WriteFile(packagePath, package);
    {
      std::lock_guard lock(progressMutex);
      seenAtChunk.clear();
    }
    server->InstallApk();
    HubJson request = TakeInstallRequest();
    const std::string key = request["CmdKey"];
    const std::string expected = R"({"CmdKey":")" + key + R"(","DataChannel":)" + std::to_string(expectedChannel) +
                                 R"(,"FileName":"UlmoDeskClient","FileLength":)" + std::to_string(size) +
                                 R"(,"FileMD5":")" + Md5Of(package) + R"("})";
    EXPECT_EQ(CompactJson(request), expected);

    Receive(120, Reply(key, 0), ConnectionTypes::USB);
    ASSERT_TRUE(WaitFor([&] { return CountSent(22) == 1; }));
    auto sent = channel->TakeSent();

    std::vector<std::uint8_t> reassembled;
    std::size_t chunks = 0;
    // Every packet but the last is a chunk; the last is the closing request.
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
      ASSERT_EQ(sent[i].dataType, 21);
      EXPECT_EQ(sent[i].priority, -1);
      EXPECT_EQ(sent[i].channel, expectedChannel);
      // Example for size 4069: chunk 0 gets min(4068, 4069) = 4068, and chunk 1 gets min(4068,
      // 4069 - 4068) = 1.
      std::size_t expectedSize = std::min<std::size_t>(4068, size - chunks * 4068);
      EXPECT_EQ(sent[i].bytes.size(), expectedSize);
      reassembled.insert(reassembled.end(), sent[i].bytes.begin(), sent[i].bytes.end());
      ++chunks;
    }
    // This is a ceiling division, so size 0 gives 0 chunks and only the closing request is sent.
    EXPECT_EQ(chunks, (size + 4067) / 4068);
    EXPECT_EQ(Md5Of(reassembled), Md5Of(package));
    const auto& closing = sent.back();
    EXPECT_EQ(closing.dataType, 22);
    EXPECT_EQ(closing.priority, -1);
    // The closing request goes on channel 0, not on the data channel, and its text repeats the
    // install request exactly.
    EXPECT_EQ(closing.channel, 0);
    EXPECT_EQ(Text(closing), expected);

    // The share before each chunk: from 0 (not the last download's 1) rising by whole chunks.
    std::lock_guard lock(progressMutex);
    ASSERT_EQ(seenAtChunk.size(), chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
      ASSERT_TRUE(seenAtChunk[i]);
      // Example for size 8136: the probe sees 0 before the first chunk and 4068/8136 = 0.5 before
      // the second.
      EXPECT_DOUBLE_EQ(*seenAtChunk[i], static_cast<double>(i * 4068) / static_cast<double>(size));
    }
    // With no chunk sent, an empty package leaves progress at 0 rather than 1.
    EXPECT_EQ(server->DownloadProgress(), size == 0 ? 0.0 : 1.0);
    ++expectedChannel;
  }
}

TEST_F(HubTransferTest, DataChannelsCountUpAcrossInstallationsAndCollectionsAndAreNeverReused) {
  WriteFile(packagePath, PatternBytes(10));
  StartWithPackage();
  // One counter serves downloads and uploads alike, so the three requests take channels 1, 2 and 3
  // in call order.
  server->InstallApk();
  server->CollectLog("ULMODeskHmdLog.zip", files.Path().string());
  server->InstallApk();
  auto downloads = server->Transfers().Downloads();
  auto uploads = server->Transfers().Uploads();
  ASSERT_EQ(downloads.size(), 2u);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(downloads[0]->dataChannel, 1);
  EXPECT_EQ(uploads[0]->dataChannel, 2);
  EXPECT_EQ(downloads[1]->dataChannel, 3);
  EXPECT_NE(downloads[0]->cmdKey, downloads[1]->cmdKey);

  // A refused download goes; its number stays used.
  Receive(120, Reply(downloads[0]->cmdKey, 5), ConnectionTypes::USB);
  EXPECT_EQ(server->Transfers().Downloads().size(), 1u);
  // An empty or unknown key removes nothing.
  Receive(120, Reply("", 3), ConnectionTypes::USB);
  Receive(130, Reply("NOSUCHKEY0", 3), ConnectionTypes::USB);
  EXPECT_EQ(server->Transfers().Downloads().size(), 1u);
  EXPECT_EQ(server->Transfers().Uploads().size(), 1u);
  server->InstallApk();
  // The result is 4, not 1: the refused download's channel number is not handed out again.
  EXPECT_EQ(server->Transfers().Downloads().back()->dataChannel, 4);
}

TEST_F(HubTransferTest, AMissingOrUnreadablePackageReportsErrorAndSendsNothing) {
  StartWithPackage();
  server->SetInstallClientStateCallback(states.Callback());
  server->InstallApk();  // no package at all
  // A directory at the package path exists but cannot be read as a file. It must report Error just
  // as an absent package does.
  std::filesystem::create_directory(packagePath);  // there, but not readable as a file
  server->InstallApk();
  EXPECT_EQ(states.Values(), (std::vector<std::string>{"Error", "Error"}));
  EXPECT_TRUE(channel->SentSoFar().empty());
  EXPECT_TRUE(server->Transfers().Downloads().empty());
  EXPECT_TRUE(LoggedAnything("Can't get data at url: file://" + packagePath.string()));
}

TEST_F(HubTransferTest, APackageChangedOrRemovedAfterItWasAnnouncedSendsNoChunksAndReportsError) {
  StartWithPackage();
  server->SetInstallClientStateCallback(states.Callback());
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"longer", [&] { WriteFile(packagePath, PatternBytes(5000)); }},
      {"same length, other bytes", [&] { WriteFile(packagePath, PatternBytes(4096, 99)); }},
      {"removed", [&] { std::filesystem::remove(packagePath); }},
  };
  std::size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh 4096-byte package that matches what is announced. The change
    // then happens between the announcement and the headset's acceptance (120).
    WriteFile(packagePath, PatternBytes(4096));
    server->InstallApk();
    std::string key = TakeInstallRequest()["CmdKey"];
    c.change();
    Receive(120, Reply(key, 0), ConnectionTypes::USB);
    // "Start download apk...", "Downloading apk...", then the sender's verdict.
    reported += 3;
    ASSERT_TRUE(WaitFor([&] { return states.Values().size() >= reported; }));
    EXPECT_EQ(states.Values().back(), "Error");
    EXPECT_TRUE(channel->TakeSent().empty()) << "neither chunks nor the closing request";
    EXPECT_FALSE(server->Transfers().FindDownload(key));
  }
  // No state beyond the three per case was reported.
  EXPECT_EQ(states.Values().size(), reported);
}

TEST_F(HubTransferTest, TheSenderWaitsWhileTheChannelIsCongestedAndLosesNoChunk) {
  // 5 × 4068 + 10 bytes make six chunks, the last of them 10 bytes long.
  const auto package = PatternBytes(5 * 4068 + 10);
  WriteFile(packagePath, package);
  StartWithPackage();
  // The first 50 congestion questions are answered with congestion.
  probe->congestedAnswers = 50;
  std::atomic<int> congestedAtFirstChunk{-1};
  probe->SetProbe([&](std::int32_t type) {
    int expected = -1;
    // The compare-exchange succeeds only while the value is still -1, so only the first chunk's
    // remaining count is kept. A 0 there means all 50 congested answers were used up before any
    // chunk went out.
    if (type == 21) congestedAtFirstChunk.compare_exchange_strong(expected, probe->congestedAnswers.load());
  });
  server->InstallApk();
  std::string key = TakeInstallRequest()["CmdKey"];
  Receive(120, Reply(key, 0), ConnectionTypes::USB);
  ASSERT_TRUE(WaitFor([&] { return CountSent(22) == 1; }));
  EXPECT_EQ(congestedAtFirstChunk.load(), 0) << "no chunk goes while the channel reports congestion";
  std::vector<std::uint8_t> reassembled;
  for (const auto& sent : channel->SentSoFar()) {
    if (sent.dataType == 21) reassembled.insert(reassembled.end(), sent.bytes.begin(), sent.bytes.end());
  }
  EXPECT_EQ(reassembled, package);
}

TEST_F(HubTransferTest, DestroyingTheServerWhileItSendsEndsTheSendingFirst) {
  // 8 MiB is 2062 whole chunks plus 392 bytes, so sending is still under way when the server is
  // destroyed.
  WriteFile(packagePath, PatternBytes(8 * 1024 * 1024));
  StartWithPackage();
  server->InstallApk();
  std::string key = TakeInstallRequest()["CmdKey"];
  Receive(120, Reply(key, 0), ConnectionTypes::USB);
  ASSERT_TRUE(WaitFor([&] { return CountSent(21) > 0; }));
  server.reset();  // must neither crash nor send into a destroyed channel (asan, tsan)
}

TEST_F(HubTransferTest, AFolderThatCannotTakeTheFileIsReportedAndMakesNoHubArchive) {
  StartWithPackage();
  const auto bytes = PatternBytes(3000);
  // The "missing" subfolder does not exist, so the headset's file cannot be written there.
  std::string answer = Collect(files.Path() / "missing", bytes);
  EXPECT_NE(answer.find(R"("Error":1,"Message":"Failed")"), std::string::npos) << answer;
  EXPECT_TRUE(Logged(LogLevel::info, "Upload file complete at " + (files.Path() / "missing").string() +
                                         "/ULMODeskHmdLog.zip failed"));
  EXPECT_FALSE(LoggedAnything("Start collect PC side log."));
  // A failed upload is removed from the transfers as well.
  EXPECT_TRUE(server->Transfers().Uploads().empty());
}

TEST_F(HubTransferTest, AMissingLogFolderFailsOnlyTheHubArchive) {
  StartWithPackage();
  // The logs folder is files.Path() itself, so the hub's own archive has nothing to read. The
  // output folder is a separate TempFolder and is still writable.
  std::filesystem::remove_all(files.Path());  // the log folder goes with it
  TempFolder out;
  const auto bytes = PatternBytes(3000);
  std::string answer = Collect(out.Path(), bytes);
  EXPECT_NE(answer.find(R"("Error":0,"Message":"Successed")"), std::string::npos) << answer;
  EXPECT_EQ(ReadFile(out.Path() / "ULMODeskHmdLog.zip"), bytes);
  EXPECT_FALSE(std::filesystem::exists(out.Path() / "ULMOHubMac.zip"));
  EXPECT_TRUE(LoggedAnything("Creation of ZIP archive failed with error:"));
  EXPECT_FALSE(LoggedAnything("Collect PC side log success."));
}

// Names are sorted so comparisons do not depend on the order the directory yields them.
std::vector<std::string> Listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// How an upload from the headset ends, what is left in the folder and what the waiting window is
// told. A digest is checked when the headset gives one; the length that counts is the one announced
// before the bytes; an upload that never completes leaves no partial file behind, whether the link
// drops, the hub quits or a newer collection of the same file starts. The window hears once, and
// only of the latest collection: a refused upload as soon as its file can no longer be whole.
TEST_F(HubTransferTest, UploadsAreJudgedOnWhatArrivedAndLeaveNoPartialFile) {
  // Complete sends 132. LinkLost disconnects USB. Quit discards unfinished uploads. Superseded
  // starts a second collection into the same folder.
  enum class Ending { Complete, LinkLost, Quit, Superseded };
  struct Case {
    const char* name;
    std::optional<bool> md5Right;             // none: the headset names no digest
    std::optional<std::int64_t> announced;    // in 134 and 130; none: no length given
    std::optional<std::int64_t> lengthIn132;  // none: the announced length
    // This says whether the headset's file (and the hub's archive) should end up in the folder.
    Ending ending;
    bool written;
    // This is a log text expected for the case; null expects none.
    const char* logged;
    std::vector<CollectLogEnd> told;  // before the 132 / after it
    std::vector<CollectLogEnd> toldAtEnd;
  };
  using E = CollectLogEnd;
  const std::vector<Case> cases = {
      {"no MD5", std::nullopt, 9000, std::nullopt, Ending::Complete, true, nullptr, {}, {E::Written}},
      {"MD5 right", true, 9000, std::nullopt, Ending::Complete, true, nullptr, {}, {E::Written}},
      {"MD5 wrong", false, 9000, std::nullopt, Ending::Complete, false, "not put in place: MD5 mismatch", {},
       {E::NotCollected}},
      {"132 length differs", true, 9000, 5, Ending::Complete, true,
       "completes with length 5, the announced length was 9000", {}, {E::Written}},
      {"length announced too short", true, 5000, std::nullopt, Ending::Complete, false,
       "bytes beyond the announced length", {E::NotCollected}, {E::NotCollected}},
      {"no length given", true, std::nullopt, std::nullopt, Ending::Complete, false,
       "bytes beyond the announced length", {E::NotCollected}, {E::NotCollected}},
      {"link lost mid-upload", true, 9000, std::nullopt, Ending::LinkLost, false, "the link ended", {},
       {E::LinkEnded}},
      {"quit mid-upload", true, 9000, std::nullopt, Ending::Quit, false, "the hub is quitting", {}, {}},
      {"a newer collection of the same file", true, 9000, std::nullopt, Ending::Superseded, true,
       "a newer collection writes the same file", {}, {E::Written}},
  };
  const auto bytes = PatternBytes(9000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartWithPackage();
    Collected<CollectLogEnd> told;
    server->SetCollectLogEndCallback(told.Callback());
    TempFolder out;
    server->CollectLog("ULMODeskHmdLog.zip", out.Path().string());
    auto upload = server->Transfers().Uploads().back();
    HubJson announced = HubJson::object();
    if (c.announced) announced["FileLength"] = *c.announced;
    // A wrong digest is a string of digest length that differs from the bytes' digest.
    if (c.md5Right) announced["FileMD5"] = *c.md5Right ? Md5Of(bytes) : std::string(32, '0');
    Receive(134, Reply(upload->cmdKey, 0, announced), ConnectionTypes::USB);
    Receive(130, Reply(upload->cmdKey, 0, announced), ConnectionTypes::USB);
    // Endings other than Complete deliver only the first chunk's 4068 bytes, leaving the upload
    // unfinished.
    const bool whole = c.ending == Ending::Complete;
    channel->Receive(131, upload->dataChannel,
                     std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + (whole ? 9000 : 4068)),
                     ConnectionTypes::USB);
    // While the upload runs, exactly one file, the partial one, sits in the folder.
    EXPECT_EQ(Listing(out.Path()).size(), 1u) << "the partial file";
    EXPECT_EQ(told.Values(), c.told);
    switch (c.ending) {
      case Ending::Complete: {
        HubJson complete = announced;
        // Only the 132 message carries the changed length; 134 and 130 keep the announced one.
        if (c.lengthIn132) complete["FileLength"] = *c.lengthIn132;
        Receive(132, Reply(upload->cmdKey, 0, complete), ConnectionTypes::USB);
        ASSERT_FALSE(SentTexts(32).empty());
        EXPECT_EQ(SentTexts(32).back(), R"({"CmdKey":")" + upload->cmdKey +
                                            (c.written ? R"(","Error":0,"Message":"Successed"})"
                                                       : R"(","Error":1,"Message":"Failed"})"));
        break;
      }
      case Ending::LinkLost: channel->Disconnect(ConnectionTypes::USB); break;
      case Ending::Quit: server->DiscardUnfinishedUploads(); break;
      case Ending::Superseded:
        // The newer collection completes with the same bytes. The older, unfinished one must leave
        // no partial file of its own.
        EXPECT_NE(Collect(out.Path(), bytes).find("Successed"), std::string::npos);
        break;
    }
    if (c.logged) EXPECT_TRUE(LoggedAnything(c.logged)) << c.logged;
    // A written upload leaves both the headset's zip and the hub's archive. Anything else leaves
    // the folder empty.
    EXPECT_EQ(Listing(out.Path()), c.written ? (std::vector<std::string>{"ULMODeskHmdLog.zip", "ULMOHubMac.zip"})
                                             : std::vector<std::string>{});
    if (c.written) EXPECT_EQ(ReadFile(out.Path() / "ULMODeskHmdLog.zip"), bytes);
    EXPECT_TRUE(server->Transfers().Uploads().empty());
    EXPECT_EQ(told.Values(), c.toldAtEnd);
    // Each case builds a fresh server, so channels, uploads and callbacks do not carry over.
    server.reset();
  }
}

// The collect request goes to a logged-in headset only. Asked while someone who has not logged in
// holds the channel, it waits and goes to the headset that logs in next, across links; dropped, it
// goes to nobody.
TEST_F(HubTransferTest, TheCollectRequestWaitsForALoggedInHeadset) {
  // The server starts without logging in, unlike StartWithPackage.
  Start();
  TempFolder out;
  // A peer is connected but has not logged in, so the collect request must wait.
  channel->Connect(ConnectionTypes::USB);
  server->CollectLog("ULMODeskHmdLog.zip", out.Path().string());
  EXPECT_TRUE(SentTexts(33).empty()) << "asked a peer that has not logged in";
  EXPECT_TRUE(server->Transfers().Uploads().empty());
  // The link is dropped and remade before the login, to show the waiting request survives across
  // links.
  channel->Disconnect(ConnectionTypes::USB);
  channel->Connect(ConnectionTypes::USB);
  Receive(hubtype::kLoginRequest, "{}", ConnectionTypes::USB);
  ASSERT_TRUE(server->IsLoggedIn());
  ASSERT_EQ(SentTexts(33).size(), 1u);
  ASSERT_EQ(server->Transfers().Uploads().size(), 1u);
  EXPECT_EQ(HubJson::parse(SentTexts(33)[0])["CmdKey"], server->Transfers().Uploads()[0]->cmdKey);
  // Once asked, a later login asks nothing more.
  channel->Disconnect(ConnectionTypes::USB);
  channel->Connect(ConnectionTypes::USB);
  Receive(hubtype::kLoginRequest, "{}", ConnectionTypes::USB);
  // The second login finds the request already sent and asks nothing again.
  EXPECT_EQ(SentTexts(33).size(), 1u);

  channel->Disconnect(ConnectionTypes::USB);
  channel->TakeSent();
  server->CollectLog("ULMODeskHmdLog.zip", out.Path().string());
  // The request is dropped before anyone logs in, so the next login must find nothing waiting.
  server->DropWaitingCollectLog();
  channel->Connect(ConnectionTypes::USB);
  Receive(hubtype::kLoginRequest, "{}", ConnectionTypes::USB);
  ASSERT_TRUE(server->IsLoggedIn());
  EXPECT_TRUE(SentTexts(33).empty()) << "a dropped request was sent";
}

}  // namespace
}  // namespace ulmo::test
