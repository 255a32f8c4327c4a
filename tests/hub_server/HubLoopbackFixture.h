#pragma once

// A hub server on a real hub channel over loopback TCP, with the scripted headset at the other end.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/hub_server/HubFixture.h"
#include "tests/support/ScriptedHeadset.h"
#include "transport/TransferCenter.h"

namespace ulmo::test {

class HubLoopbackFixture : public HubEnvironment {
 protected:
  void SetUp() override {
    HubEnvironment::SetUp();
    MakeServer();
  }
  // A fresh server on a fresh channel (also after a test let go of the first one).
  void MakeServer() {
    HubServerDependencies deps = BaseDependencies();
    deps.makeChannel = [this] {
      TransferCenter::Options options;
      options.bindAddress = "127.0.0.1";
      options.serverName = [this] { return config.String(kHubConfigServerName); };
      auto made = std::make_unique<TransferCenter>(4, 0, 0, Submodules::UlmoHub, "UlmoHubMac", std::move(options));
      channel = made.get();
      return made;
    };
    Customize(deps);
    server = std::make_unique<HubServer>(std::move(deps));
    settings->WriteInt("ClientConnectType", 0);
    server->StartConnection();
  }
  // Lets a suite change what its server is built with.
  virtual void Customize(HubServerDependencies&) {}

  static bool WaitUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void ConnectHeadset() {
    ASSERT_TRUE(headset.Connect(channel->TcpPort()));
    ASSERT_TRUE(WaitUntil([&] { return store->Integer("ClientConnectType") == 2; }));
  }

  TransferCenter* channel = nullptr;
  ulmo::testing::ScriptedHeadset headset;
};

}  // namespace ulmo::test
