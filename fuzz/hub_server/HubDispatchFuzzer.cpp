// Feeds arbitrary hub packets to the hub server's dispatcher in either login state and over either
// transport. First byte: bit 0 logs in first, bit 1 delivers over TCP, bit 2 amplifies; next two
// bytes: the data type (offset into 0..255 so every handled type is reachable); the rest is the
// payload.
//
// Amplified, the next two bytes give a count n and the payload is split at its first 0xFF into a
// head and a tail: the packet is head n times, then tail n times. Small inputs so reach the large and
// deeply nested packets ("[" and "]", or {"a": and }) that once made one packet cost the process
// all its memory.
#include <algorithm>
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

// Four times the hub's bound on JSON packets: large enough for any fault of size, small enough for
// the fuzzer's memory limit.
constexpr std::size_t kMaxAmplified = 4 * 64 * 1024 * 4;

std::vector<std::uint8_t> Amplified(const std::uint8_t* data, std::size_t size, unsigned count) {
  const std::uint8_t* cut = std::find(data, data + size, 0xFF);
  std::size_t head = static_cast<std::size_t>(cut - data);
  std::size_t tail = cut == data + size ? 0 : size - head - 1;
  std::size_t repeats = std::size_t{count} * 64 + 1;
  if (head + tail > 0) repeats = std::min(repeats, kMaxAmplified / (head + tail));
  std::vector<std::uint8_t> out;
  out.reserve(repeats * (head + tail));
  for (std::size_t i = 0; i < repeats; ++i) out.insert(out.end(), data, data + head);
  for (std::size_t i = 0; i < repeats && tail > 0; ++i) out.insert(out.end(), cut + 1, cut + 1 + tail);
  return out;
}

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
  if ((data[0] & 4) && size >= 5) payload = Amplified(data + 5, size - 5, data[3] | (data[4] << 8));
  harness->channel->Receive(type, data[0] >> 4, payload, via);
  harness->channel->Disconnect(via);
  // Held logins of the link that just ended run and drop out, so none pile up.
  harness->clock.Advance(std::chrono::seconds(2));
  harness->server->WaitForHeldLoginsForTesting();
  harness->channel->TakeSent();
  return 0;
}
