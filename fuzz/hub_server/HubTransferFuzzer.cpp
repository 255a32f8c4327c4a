// Feeds sequences of transfer messages from a hostile headset to one log collection and one
// installation that each input starts afresh. Records: one byte choosing the type (120 to 124,
// 130 to 134), one byte for the channel (1: the collection's data channel), one byte of payload
// length, then the payload; "@K" in a payload stands for the transfer's key, which the input
// cannot know. Uploaded files go to a private folder under a 64 KiB cap.
#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/hub_server/FuzzHub.h"

namespace {

constexpr const char* kKey = ulmo::fuzz::kFuzzPairingKey;
constexpr std::int32_t kTypes[] = {120, 122, 123, 124, 130, 131, 132, 133, 134};

std::string KeyIn(const std::vector<ulmo::FakePacketChannel::Sent>& sent, std::int32_t type) {
  for (const auto& s : sent) {
    if (s.dataType != type) continue;
    std::string text(s.bytes.begin(), s.bytes.end());
    auto at = text.find("\"CmdKey\":\"");
    if (at != std::string::npos) return text.substr(at + 10, 10);
  }
  return "";
}

struct Harness : ulmo::fuzz::FuzzHub {
  Harness() {
    char pattern[] = "/tmp/ulmo-fuzz-transfer.XXXXXX";
    folder = ::mkdtemp(pattern);
    static std::filesystem::path removeAtExit = folder;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    std::ofstream(folder / "UlmoDeskClient.apk") << std::string(5000, 'p');
    std::filesystem::create_directories(folder / "logs");
    std::ofstream(folder / "logs" / "HubLog.log") << "line\n";
    ulmo::HubServerDependencies deps = Dependencies();
    deps.clientPackagePath = folder / "UlmoDeskClient.apk";
    deps.logsFolder = folder / "logs";
    deps.maxUploadBytes = 64 * 1024;
    server = std::make_unique<ulmo::HubServer>(std::move(deps));
    server->StartConnection();
    server->SetInstallClientStateCallback([](const std::string&) {});
    server->SetCollectLogProgressCallback([](double) {});
    server->SetUploadLogProgressCallback([](double) {});
    channel->Connect(ulmo::ConnectionTypes::USB);
    channel->Receive(101, 0, std::string(R"({"Key":")") + kKey + "\"}", ulmo::ConnectionTypes::USB);
  }

  std::filesystem::path folder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  auto* channel = harness->channel;
  channel->TakeSent();
  harness->server->CollectLog("fuzz.zip", harness->folder.string());
  harness->server->InstallApk();
  auto started = channel->TakeSent();
  const std::string uploadKey = KeyIn(started, 33);
  const std::string downloadKey = KeyIn(started, 20);
  auto upload = harness->server->Transfers().FindUpload(uploadKey);
  const std::int32_t uploadChannel = upload ? upload->dataChannel : 0;

  for (std::size_t at = 0; at + 3 <= size;) {
    std::int32_t type = kTypes[data[at] % std::size(kTypes)];
    std::int32_t dataChannel = data[at + 1] == 1 ? uploadChannel : data[at + 1];
    std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
    std::string payload(reinterpret_cast<const char*>(data + at + 3), length);
    at += 3 + length;
    const std::string& key = type < 130 ? downloadKey : uploadKey;
    for (auto found = payload.find("@K"); found != std::string::npos; found = payload.find("@K", found + key.size())) {
      payload.replace(found, 2, key);
    }
    channel->Receive(type, dataChannel, payload, ulmo::ConnectionTypes::USB);
  }

  // Whatever the input left open ends here, so records and their files never pile up.
  channel->Receive(133, 0, R"({"CmdKey":")" + uploadKey + R"(","Error":1})", ulmo::ConnectionTypes::USB);
  channel->Receive(120, 0, R"({"CmdKey":")" + downloadKey + R"(","Error":1})", ulmo::ConnectionTypes::USB);
  std::error_code ec;
  std::filesystem::remove(harness->folder / "fuzz.zip", ec);
  std::filesystem::remove(harness->folder / "ULMOHubMac.zip", ec);
  return 0;
}
