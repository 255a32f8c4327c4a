// Feeds arbitrary hub packets to the hub server's dispatcher in either login state and over either
// transport. First byte: bit 0 logs in first, bit 1 delivers over TCP; next two bytes: the data
// type (offset into 0..255 so every handled type is reachable); the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub_server/HubServer.h"
#include "platform/credentials/fake/FakeCredentialStore.h"
#include "transport/fake/FakePacketChannel.h"

namespace {

constexpr const char* kKey = "FuzzKey0123456789";

struct Harness {
  Harness() {
    credentials->Put(ulmo::PairingKeyItem(), kKey);
    ulmo::HubServerDependencies deps;
    deps.makeChannel = [this] {
      auto made = std::make_unique<ulmo::FakePacketChannel>();
      channel = made.get();
      return made;
    };
    deps.credentials = credentials;
    deps.settings = &settings;
    deps.config = &config;
    deps.clock = &clock;
    deps.localHostName = [] { return std::optional<std::string>("fuzz"); };
    server = std::make_unique<ulmo::HubServer>(std::move(deps));
    server->StartConnection();
    server->SetWebRtcCallback([](const nlohmann::json&) {});
    server->SetInstallClientStateCallback([](const std::string&) {});
  }

  // No settings suite: writes are refused with a log line, so every input starts alike.
  ulmo::SystemSettings settings{nullptr};
  std::shared_ptr<ulmo::FakeCredentialStore> credentials = std::make_shared<ulmo::FakeCredentialStore>();
  ulmo::HubConfig config;
  ulmo::ManualClock clock;
  ulmo::FakePacketChannel* channel = nullptr;
  std::unique_ptr<ulmo::HubServer> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();
  if (size < 3) return 0;
  bool logIn = data[0] & 1;
  auto via = data[0] & 2 ? ulmo::ConnectionTypes::TCP : ulmo::ConnectionTypes::USB;
  std::int32_t type = static_cast<std::int32_t>(data[1] | (data[2] << 8)) % 256;
  harness->channel->Connect(via);
  if (logIn) {
    std::string login = std::string(R"({"Key":")") + kKey + "\"}";
    harness->channel->Receive(101, 0, login, via);
  }
  std::vector<std::uint8_t> payload(data + 3, data + size);
  harness->channel->Receive(type, data[0] >> 4, payload, via);
  harness->channel->Disconnect(via);
  // Held logins of the link that just ended run and drop out, so none pile up.
  harness->clock.Advance(std::chrono::seconds(2));
  harness->server->WaitForHeldLoginsForTesting();
  harness->channel->TakeSent();
  return 0;
}
