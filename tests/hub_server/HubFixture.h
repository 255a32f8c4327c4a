#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/log/Log.h"
#include "foundation/log/LogRouter.h"
#include "foundation/runtime/Clock.h"
#include "foundation/settings/SettingsStore.h"
#include "hub_server/HubMessages.h"
#include "hub_server/HubServer.h"
#include "platform/credentials/fake/FakeCredentialStore.h"
#include "tests/foundation/TempFolder.h"
#include "transport/fake/FakePacketChannel.h"

namespace ulmo::test {

inline constexpr const char* kPairingKey = "Pk7QzR2mXa9LbC4d";

// What every hub server under test stands on: a private settings suite, a fake credential store
// holding kPairingKey and its own configuration; every hub log line is captured.
class HubEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRouter::Shared().RemoveAllLoggers();
    LogRouter::Shared().AddLogger(log, 0xFFFFFFFF);
    store = SettingsStore::OpenAt(dir.Path(), kAppGroupSuite);
    settings = std::make_unique<SystemSettings>(store);
    credentials->Put(PairingKeyItem(), kPairingKey);
  }
  void TearDown() override {
    server.reset();
    LogRouter::Shared().RemoveAllLoggers();
    SettingsStore::ForgetAllForTests();
  }
  HubServerDependencies BaseDependencies() {
    HubServerDependencies deps;
    deps.credentials = credentials;
    deps.settings = settings.get();
    deps.config = &config;
    deps.localHostName = [] { return std::optional<std::string>("test-host"); };
    return deps;
  }

  TempFolder dir;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  std::shared_ptr<SettingsStore> store;
  std::unique_ptr<SystemSettings> settings;
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
  HubConfig config;
  std::unique_ptr<HubServer> server;
};

// A hub server on a fake channel and a manual clock.
class HubFixture : public HubEnvironment {
 protected:
  HubServerDependencies Dependencies() {
    HubServerDependencies deps = BaseDependencies();
    deps.makeChannel = [this] {
      auto made = std::make_unique<FakePacketChannel>();
      channel = made.get();
      return made;
    };
    deps.clock = &clock;
    deps.shortVersion = "1.2.3";
    return deps;
  }
  HubServer& Start() { return Start(Dependencies()); }
  HubServer& Start(HubServerDependencies deps) {
    server = std::make_unique<HubServer>(std::move(deps));
    server->StartConnection();
    log->Clear();
    return *server;
  }

  void Receive(std::int32_t type, std::string_view text, ConnectionTypes via, std::int32_t dataChannel = 0) {
    channel->Receive(type, dataChannel, text, via);
  }
  // Logs in over USB (no key needed) and forgets what that sent and logged.
  void LogInOverUsb() {
    channel->Connect(ConnectionTypes::USB);
    Receive(hubtype::kLoginRequest, "{}", ConnectionTypes::USB);
    ASSERT_TRUE(server->IsLoggedIn());
    channel->TakeSent();
    log->Clear();
  }

  std::vector<std::int32_t> SentTypes() {
    std::vector<std::int32_t> types;
    for (const auto& sent : channel->SentSoFar()) types.push_back(sent.dataType);
    return types;
  }
  static std::string Text(const FakePacketChannel::Sent& sent) { return std::string(sent.bytes.begin(), sent.bytes.end()); }
  // Texts of every sent packet of a type, in order.
  std::vector<std::string> SentTexts(std::int32_t type) {
    std::vector<std::string> texts;
    for (const auto& sent : channel->SentSoFar()) {
      if (sent.dataType == type) texts.push_back(Text(sent));
    }
    return texts;
  }

  // True when a hub line with exactly this text was written at this level.
  bool Logged(LogLevel level, const std::string& text) {
    log->Lines();  // waits for delivery
    for (const auto& record : log->Records()) {
      if (record.flag == HubFlag(level) && record.body == text) return true;
    }
    return false;
  }
  bool LoggedAnything(const std::string& fragment) {
    log->Lines();
    return log->Contains(fragment);
  }

  std::optional<std::string> Setting(const std::string& key) { return store->String(key); }

  ManualClock clock;
  FakePacketChannel* channel = nullptr;
};

}  // namespace ulmo::test
