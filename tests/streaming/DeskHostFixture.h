/*
 * Shared fixture and byte builders for the desk host tests. SetUp sends every log into an
 * in-memory logger and opens a settings store in a unique temporary folder. Build, StartGranted or
 * StartInBackground then make a ServiceCenter whose collaborators are the fixture's own fields,
 * plus a FakePacketChannel that tests feed through Receive and read through LastSent. TearDown
 * stops the service, joins any background starter, drops the loggers and the store, and deletes
 * the folder, in that order. The builders lay out key blocks, Int32 lists and guaranteed envelopes
 * in the byte layout the host parses.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

#include "foundation/log/Log.h"
#include "foundation/log/LogRouter.h"
#include "foundation/runtime/MainQueue.h"
#include "platform/permissions/fake/FakePermissionChecker.h"
#include "streaming/ServiceCenter.h"
#include "desk_protocol/WireBytes.h"
#include "desk_protocol/fake/FakeDeskModules.h"
#include "transport/fake/FakePacketChannel.h"

namespace ulmo::testing {

// The key block a headset sends: each plaintext byte raised to e modulo n, as a little-endian Int32.
inline std::vector<std::uint8_t> WrapKeys(const ChannelKeys& keys, std::uint64_t e, std::uint64_t n) {
  // The 24 plaintext bytes are the three 8-byte keys, in the order audio, video, input.
  std::uint8_t plain[24];
  wire::WriteUInt64(plain, keys.audio);
  wire::WriteUInt64(plain + 8, keys.video);
  wire::WriteUInt64(plain + 16, keys.input);
  // 96 bytes is 24 ciphertexts of 4 bytes each.
  std::vector<std::uint8_t> block(96);
  for (int i = 0; i < 24; ++i) {
    // The cast to Int32 keeps the value only while it is below 2^31, so n must stay under that
    // bound, as the key-pair test asserts.
    wire::WriteInt32(block.data() + 4 * i, static_cast<std::int32_t>(ModularPower(plain[i], e, n)));
  }
  return block;
}

// Each value becomes 4 bytes, in the order given. For example, {1, 2} gives 8 bytes.
inline std::vector<std::uint8_t> Int32Bytes(std::initializer_list<std::int32_t> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  std::size_t i = 0;
  for (std::int32_t v : values) wire::WriteInt32(out.data() + 4 * i++, v);
  return out;
}

inline std::vector<std::uint8_t> Envelope(std::int32_t innerType, std::int32_t innerChannel, std::int32_t key,
                                          const std::vector<std::uint8_t>& inner) {
  // The 16-byte header is type, channel, announced length and key, and the announced length always
  // matches `inner`. Envelope(100, 2, 41, {0x05}) is 17 bytes. Tests that need a mismatched length
  // build the header by hand.
  auto out = Int32Bytes({innerType, innerChannel, static_cast<std::int32_t>(inner.size()), key});
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// A desk host on a fake channel, fake permissions, private settings, status, keys and main queue.
class DeskHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRouter::Shared().RemoveAllLoggers();
    LogRouter::Shared().AddLogger(logs, logflags::kAllLevels);
    // The process id plus a random number keeps folders apart across parallel runs and repeated
    // fixtures.
    folder = std::filesystem::temp_directory_path() /
             ("desk-host-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    store = SettingsStore::OpenAt(folder, "suite");
    settings = std::make_unique<SystemSettings>(store);
    // The checker starts with every permission granted and reads time from the manual clock. Tests
    // call SetAll(false) to make Start wait.
    permissions = std::make_shared<FakePermissionChecker>(clock, true);
  }

  void TearDown() override {
    // Stop comes before the join because a background Start may be blocked waiting for
    // permissions. Stop ends that wait, and without it the join could hang.
    if (service) service->Stop();
    if (starter.joinable()) starter.join();
    service.reset();
    // Queued log lines are flushed before the loggers are removed.
    LogRouter::Shared().Flush();
    LogRouter::Shared().RemoveAllLoggers();
    store.reset();
    SettingsStore::ForgetAllForTests();
    std::error_code ec;
    // The error_code overload keeps a failed delete from throwing during teardown.
    std::filesystem::remove_all(folder, ec);
  }

  // Everything private to the test but the channel.
  ServiceCenter::Options PrivateOptions(bool withModules = true) {
    ServiceCenter::Options options;
    options.permissions = permissions;
    options.settings = settings.get();
    options.clientStatus = &status;
    options.audioCryption = &audio;
    options.inputCryption = &input;
    options.keyStore = &keyStore;
    options.clock = &clock;
    options.mainQueue = &mainQueue;
    options.hubSession = &hub;
    options.permissionWatch = &permissionWatch;
    // When withModules is false, options.modules is left unset.
    if (withModules) options.modules = FakeFactories(calls);
    options.appVersion = "1.2.3";
    return options;
  }

  void Build(bool withModules = true) {
    ServiceCenter::Options options = PrivateOptions(withModules);
    auto fake = std::make_unique<FakePacketChannel>();
    channel = fake.get();
    // std::function needs a copyable callable, and a lambda that captures a unique_ptr is not
    // copyable. Wrapping the pointer in a shared_ptr fixes that. The first call moves the channel
    // out, so any later call returns an empty pointer.
    options.channelFactory = [fake = std::shared_ptr<std::unique_ptr<FakePacketChannel>>(
                                  new std::unique_ptr<FakePacketChannel>(std::move(fake)))] { return std::move(*fake); };
    service = std::make_unique<ServiceCenter>(std::move(options));
  }

  // Built and started with every permission granted; the main-queue half of the start has run.
  void StartGranted(bool withModules = true) {
    Build(withModules);
    service->Start();
    mainQueue.Pump();
    // Discards the sends and module calls made during start-up, so tests see only their own.
    channel->TakeSent();
    calls.Take();
  }

  // Starts on a thread of its own, as the application's service queue would.
  void StartInBackground(bool withModules = true) {
    Build(withModules);
    // TearDown joins this thread after stopping the service.
    starter = std::thread([this] { service->Start(); });
    // The first permission write comes after the channel was started.
    for (int i = 0; i < 5000 && !WaitBegun(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitBegun());
  }
  // Tests only that the key exists, so a stored false still counts as begun.
  bool WaitBegun() { return store->Object(ServiceCenter::MIRCOPHONE_PERMISSION).has_value(); }

  // Moves the manual clock a second at a time until pred() holds (or a real-time limit passes).
  template <typename Pred>
  bool AdvanceUntil(Pred pred) {
    // Each step moves the manual clock 250 ms and sleeps 1 ms of real time so the background
    // thread can act. It stops after at most 4000 steps.
    for (int i = 0; i < 4000; ++i) {
      if (pred()) return true;
      clock.Advance(std::chrono::milliseconds(250));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }

  void Receive(std::int32_t type, std::int32_t ch, const std::vector<std::uint8_t>& payload = {}) {
    // Every injected packet arrives as TCP.
    channel->Receive(type, ch, payload, ConnectionTypes::TCP);
  }

  std::uint64_t PublishedE() { return wire::ReadUInt64(LastSent(desk::KX_DATA_TYPE_PUBLIC_KEY).data()); }
  std::uint64_t PublishedN() { return wire::ReadUInt64(LastSent(desk::KX_DATA_TYPE_PUBLIC_KEY).data() + 8); }
  // Searches from the newest send backwards without consuming anything. When nothing matches, it
  // records a failure and returns 16 zero bytes, so PublishedE and PublishedN can still read their
  // 8 bytes.
  std::vector<std::uint8_t> LastSent(std::int32_t type) {
    auto sent = channel->SentSoFar();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->dataType == type) return it->bytes;
    }
    ADD_FAILURE() << "nothing of type " << type << " was sent";
    return std::vector<std::uint8_t>(16);
  }

  std::shared_ptr<MemoryLogger> logs = std::make_shared<MemoryLogger>();
  ManualClock clock;
  MainQueue mainQueue;
  std::filesystem::path folder;
  std::shared_ptr<SettingsStore> store;
  std::unique_ptr<SystemSettings> settings;
  std::shared_ptr<FakePermissionChecker> permissions;
  ClientStatus status;
  AudioCryption audio;
  InputCryption input;
  RSAKeyStore keyStore;
  CallLog calls;
  FakeHubSession hub;
  PermissionWatch permissionWatch;
  // This is a non-owning pointer set by Build. The channel itself is handed to the service through
  // the factory.
  FakePacketChannel* channel = nullptr;
  std::unique_ptr<ServiceCenter> service;
  std::thread starter;
};

}  // namespace ulmo::testing
