#pragma once

// What both hub fuzzers build their server on: a fake channel, a fake credential store holding
// the pairing key, no settings suite (writes are refused with a log line, so every input starts
// alike) and a manual clock.
#include <memory>
#include <optional>
#include <string>

#include "foundation/runtime/Clock.h"
#include "hub_server/HubServer.h"
#include "platform/credentials/fake/FakeCredentialStore.h"
#include "transport/fake/FakePacketChannel.h"

namespace ulmo::fuzz {

inline constexpr const char* kFuzzPairingKey = "FuzzKey0123456789";

struct FuzzHub {
  FuzzHub() { credentials->Put(PairingKeyItem(), kFuzzPairingKey); }

  // The dependencies every fuzzer's server shares; a fuzzer adds its own before building it.
  HubServerDependencies Dependencies() {
    HubServerDependencies deps;
    deps.makeChannel = [this] {
      auto made = std::make_unique<FakePacketChannel>();
      channel = made.get();
      return made;
    };
    deps.credentials = credentials;
    deps.settings = &settings;
    deps.config = &config;
    deps.clock = &clock;
    deps.localHostName = [] { return std::optional<std::string>("fuzz"); };
    return deps;
  }

  SystemSettings settings{nullptr};
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
  HubConfig config;
  ManualClock clock;
  FakePacketChannel* channel = nullptr;
  std::unique_ptr<HubServer> server;
};

}  // namespace ulmo::fuzz
