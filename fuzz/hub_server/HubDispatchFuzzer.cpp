// Feeds arbitrary hub packets to the hub server's dispatcher in either login state and over either
// transport. First byte: bit 0 logs in first, bit 1 delivers over TCP, bit 2 amplifies; next two
// bytes: the data type (offset into 0..255 so every handled type is reachable); the rest is the
// payload.
//
// Amplified, the next two bytes give a count n and the payload is split at 0xFF bytes into a head,
// a repeated part, a middle and a second repeated part: the packet is head, the first part n times,
// middle, the second part n times. Small inputs so reach the large and deeply nested packets
// ("[" ... "]") and the wide ones ({"SN":[[[0 then ",0" n times) that once made one packet cost
// the process all its memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/hub_server/FuzzHub.h"

namespace {

constexpr const char* kKey = ulmo::fuzz::kFuzzPairingKey;

struct Harness : ulmo::fuzz::FuzzHub {
  Harness() {
    server = std::make_unique<ulmo::HubServer>(Dependencies());
    server->StartConnection();
    server->SetWebRtcCallback([](const nlohmann::json&) {});
    server->SetInstallClientStateCallback([](const std::string&) {});
  }
};

// The size of the packets that once cost the process hundreds of megabytes.
constexpr std::size_t kMaxAmplified = 4 * 1024 * 1024;

std::vector<std::uint8_t> Amplified(const std::uint8_t* data, std::size_t size, unsigned count) {
  std::vector<std::vector<std::uint8_t>> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back().push_back(data[i]);
    }
  }
  parts.resize(4);
  std::size_t once = parts[0].size() + parts[2].size();
  std::size_t each = parts[1].size() + parts[3].size();
  std::size_t repeats = std::size_t{count} * 64 + 1;
  if (each > 0) repeats = std::min(repeats, (kMaxAmplified - std::min(once, kMaxAmplified)) / each);
  std::vector<std::uint8_t> out(parts[0]);
  out.reserve(once + repeats * each);
  for (std::size_t i = 0; i < repeats && !parts[1].empty(); ++i) out.insert(out.end(), parts[1].begin(), parts[1].end());
  out.insert(out.end(), parts[2].begin(), parts[2].end());
  for (std::size_t i = 0; i < repeats && !parts[3].empty(); ++i) out.insert(out.end(), parts[3].begin(), parts[3].end());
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
