#include <gmock/gmock.h>

#include "tests/streaming/DeskHostFixture.h"

namespace ulmo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using P = FakePermissionChecker;

TEST_F(DeskHostFixture, StartBuildsTheChannelCreatesTheModulesAndStartsInputOnTheMainQueue) {
  Build();
  service->Start();
  EXPECT_EQ(channel->startCount, 1);
  EXPECT_NE(service->CaptureModule(), nullptr);
  EXPECT_NE(service->MicrophoneModule(), nullptr);
  EXPECT_NE(service->EncodeModule(), nullptr);
  EXPECT_THAT(calls.Take(), IsEmpty());  // the input helper waits for the main queue
  mainQueue.Pump();
  EXPECT_THAT(calls.Take(), ElementsAre("input.StartInputHelper"));
  EXPECT_THAT(channel->TakeSent(), ElementsAre(::testing::Field(&FakePacketChannel::Sent::dataType, 4)));

  service->Start();  // once only
  EXPECT_EQ(channel->startCount, 1);
}

TEST_F(DeskHostFixture, ConnectsAreCountedAndSetTheStatusEveryTime) {
  StartGranted();
  status.setClientStatus(CLIENT_STATUS_PAUSE);
  calls.Take();
  channel->Connect(ConnectionTypes::USB);
  channel->Connect(ConnectionTypes::USB);
  EXPECT_THAT(calls.Take(), ElementsAre("encoder.AddConnectIndex", "capture.OnClientStatusChanged 0",
                                        "input.SetClientStatus 0", "encoder.AddConnectIndex",
                                        "capture.OnClientStatusChanged 0", "input.SetClientStatus 0"));
  EXPECT_TRUE(service->IsClientConnected());
  EXPECT_EQ(logs->Count("Connection state change 1"), 2u);
}

// Modules see the channel's congestion through the host, so video can skip frames instead of
// queueing them; before the channel exists nothing is congested.
TEST_F(DeskHostFixture, ModulesSeeTheChannelsCongestion) {
  Build();
  DeskHost& host = *service;
  EXPECT_FALSE(host.IsSendCongested());
  service->Start();
  mainQueue.Pump();
  EXPECT_FALSE(host.IsSendCongested());
  channel->congested = true;
  EXPECT_TRUE(host.IsSendCongested());
  channel->congested = false;
  EXPECT_FALSE(host.IsSendCongested());
}

TEST_F(DeskHostFixture, ADisconnectTearsDownInOrderOnceAndKeepsStatusAndKeys) {
  StartGranted();
  audio.SetKey(7);
  channel->Connect(ConnectionTypes::USB);
  status.setClientStatus(CLIENT_STATUS_PAUSE);
  calls.Take();

  channel->Disconnect(ConnectionTypes::USB);
  EXPECT_THAT(calls.Take(), ElementsAre("capture.ReleaseAllCaptures", "mic.ReleaseEngineAndRestoreInput",
                                        "encoder.StopAllEncoders", "input.UnlockCursor"));
  EXPECT_FALSE(service->IsClientConnected());
  EXPECT_EQ(status.clientStatus(), CLIENT_STATUS_PAUSE);
  EXPECT_TRUE(audio.HasKey());

  channel->Disconnect(ConnectionTypes::USB);
  EXPECT_THAT(calls.Take(), IsEmpty());
  EXPECT_EQ(logs->Count("Connection state change 0"), 2u);
}

// Each transport reports on its own queue, so a USB link's end can arrive after a Wi-Fi link has
// begun. The USB session ends when the Wi-Fi link begins; its late report leaves the new
// session's captures, encoders, microphone and cursor lock alone.
TEST_F(DeskHostFixture, ALateEndOfTheOtherTransportsLinkLeavesTheNewSessionAlone) {
  StartGranted();
  channel->Connect(ConnectionTypes::USB);
  calls.Take();
  channel->Connect(ConnectionTypes::TCP);
  EXPECT_THAT(calls.Take(), ElementsAre("capture.ReleaseAllCaptures", "mic.ReleaseEngineAndRestoreInput",
                                        "encoder.StopAllEncoders", "input.UnlockCursor", "encoder.AddConnectIndex",
                                        "capture.OnClientStatusChanged 0", "input.SetClientStatus 0"));
  channel->Disconnect(ConnectionTypes::USB);
  EXPECT_THAT(calls.Take(), IsEmpty());
  EXPECT_TRUE(service->IsClientConnected());
  channel->Disconnect(ConnectionTypes::TCP);
  EXPECT_THAT(calls.Take(), ElementsAre("capture.ReleaseAllCaptures", "mic.ReleaseEngineAndRestoreInput",
                                        "encoder.StopAllEncoders", "input.UnlockCursor"));
  EXPECT_FALSE(service->IsClientConnected());
}

TEST_F(DeskHostFixture, ADisconnectBeforeTheModulesExistOnlyResetsTheEnvelopeKey) {
  permissions->SetAll(false);
  StartInBackground();
  channel->Connect(ConnectionTypes::USB);
  Receive(12, 0, Envelope(100, 0, 3, {}));
  channel->Disconnect(ConnectionTypes::USB);
  EXPECT_EQ(service->LastDataKey(), INT32_MIN);
  EXPECT_THAT(calls.Take(), IsEmpty());
}

// ---- permissions ----

class PermissionWait : public DeskHostFixture {
 protected:
  bool Setting(const std::string& key) { return store->Bool(key); }
  std::vector<std::vector<std::uint8_t>> Reports() {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& s : channel->TakeSent()) {
      if (s.dataType == desk::KX_DATA_TYPE_PERMISSION) out.push_back(s.bytes);
    }
    return out;
  }
  // The poll is timed on the clock and then runs on the main queue: moves the clock until the main
  // queue has run something, or gives up after `steps` half seconds. What the main queue ran.
  std::size_t PollOnce(int steps = 2000) {
    std::size_t ran = 0;
    for (int i = 0; i < steps && ran == 0; ++i) {
      clock.Advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ran = mainQueue.Pump();
    }
    return ran;
  }
};

TEST_F(PermissionWait, WaitsForAccessibilityMicrophoneAndScreenButNotInputMonitoring) {
  permissions->SetAll(false);
  permissions->Schedule(P::ScreenCapture, std::chrono::seconds(2), true);
  permissions->Schedule(P::Microphone, std::chrono::seconds(4), true);
  permissions->Schedule(P::Trusted, std::chrono::seconds(6), true);
  StartInBackground();

  // The headset is served during the wait: keys, envelopes, the permission question.
  Receive(desk::KX_DATA_TYPE_REQUEST_PUBLIC_KEY, 0);
  Receive(400, 8);
  Receive(100, 0, {1});
  EXPECT_THAT(Reports(), ElementsAre(Int32Bytes({9004, 0})));
  EXPECT_THAT(calls.Take(), IsEmpty());

  ASSERT_TRUE(AdvanceUntil([&] { return Setting(ServiceCenter::SCREEN_RECORDING_PERMISSION); }));
  EXPECT_FALSE(Setting(ServiceCenter::MIRCOPHONE_PERMISSION));
  ASSERT_TRUE(AdvanceUntil([&] { return Setting(ServiceCenter::MIRCOPHONE_PERMISSION); }));
  EXPECT_EQ(service->EncodeModule(), nullptr);
  EXPECT_THAT(Reports(), IsEmpty());

  ASSERT_TRUE(AdvanceUntil([&] { return service->EncodeModule() != nullptr; }));
  starter.join();
  // Input monitoring was never granted: the settings say so, the report's bit follows accessibility.
  EXPECT_TRUE(Setting(ServiceCenter::ACCESSIBILITY_PERMISSION));
  EXPECT_FALSE(Setting(ServiceCenter::INPUT_MONITORING_PERMISSION));
  EXPECT_THAT(Reports(), ElementsAre(Int32Bytes({9004, 15})));
  EXPECT_TRUE(logs->Contains("[Permission "));
  EXPECT_TRUE(logs->Contains("Send server permission to client, permission acquired: 15"));
}

TEST_F(PermissionWait, SettingsAreWrittenOnChangeOnly) {
  permissions->SetAll(false);
  permissions->Schedule(P::ListenEvent, std::chrono::seconds(3), true);
  StartInBackground();
  ASSERT_TRUE(AdvanceUntil([&] { return Setting(ServiceCenter::INPUT_MONITORING_PERMISSION); }));
  clock.Advance(std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The first reading and the one change; a second of waiting alone writes nothing.
  EXPECT_EQ(logs->Count("Update Accessibility Permission to false"), 2u);
  EXPECT_EQ(logs->Count("Update Input Monitoring Permission to true"), 1u);
}

TEST_F(PermissionWait, StopEndsTheWaitWithoutModules) {
  permissions->SetAll(false);
  StartInBackground();
  service->Stop();
  starter.join();
  EXPECT_EQ(service->CaptureModule(), nullptr);
}

TEST_F(PermissionWait, ThePollReportsAccessibilityAndMicrophoneChanges) {
  StartGranted();
  channel->Connect(ConnectionTypes::USB);  // the poll runs for a connected headset
  mainQueue.Pump();
  Reports();
  auto pollOnce = [&] { PollOnce(); };
  pollOnce();
  EXPECT_THAT(Reports(), IsEmpty());

  permissions->Set(P::Microphone, false);
  permissions->Set(P::ScreenCapture, false);  // not polled
  pollOnce();
  EXPECT_THAT(Reports(), ElementsAre(Int32Bytes({9004, 7})));
  EXPECT_FALSE(Setting(ServiceCenter::MIRCOPHONE_PERMISSION));
  EXPECT_TRUE(Setting(ServiceCenter::SCREEN_RECORDING_PERMISSION));

  status.setClientStatus(CLIENT_STATUS_PAUSE);
  permissions->Set(P::Trusted, false);
  pollOnce();
  EXPECT_THAT(Reports(), IsEmpty());  // paused: logged, not sent
  EXPECT_TRUE(logs->Contains("permission acquired: 3"));
}

// Nothing polls while no headset is connected and no window shows the permissions, so an idle
// program does not wake every second; a change made meanwhile is noticed the moment a window shows
// them or a headset connects, and then every second while either stays.
TEST_F(PermissionWait, ThePollRestsWhileNobodyLooksAndLooksAtOnceWhenSomeoneDoes) {
  StartGranted();
  permissions->Set(P::Microphone, false);
  EXPECT_EQ(PollOnce(20), 0u) << "the poll ran with nobody looking";
  EXPECT_TRUE(Setting(ServiceCenter::MIRCOPHONE_PERMISSION));

  auto window = permissionWatch.Watch();  // the status window comes up
  EXPECT_EQ(mainQueue.Pump(), 1u);        // at once, not a second later
  EXPECT_FALSE(Setting(ServiceCenter::MIRCOPHONE_PERMISSION));
  EXPECT_THAT(Reports(), ElementsAre(Int32Bytes({9004, 7})));
  permissions->Set(P::Microphone, true);
  EXPECT_EQ(PollOnce(), 1u);  // every second while it is shown
  EXPECT_TRUE(Setting(ServiceCenter::MIRCOPHONE_PERMISSION));

  window.reset();  // hidden: the poll already timed runs once more and then rests
  PollOnce();
  permissions->Set(P::Trusted, false);
  EXPECT_EQ(PollOnce(20), 0u) << "the poll ran after the window was hidden";
  EXPECT_TRUE(Setting(ServiceCenter::ACCESSIBILITY_PERMISSION));

  Reports();
  channel->Connect(ConnectionTypes::USB);  // a headset: the poll looks at once and goes on
  mainQueue.Pump();
  EXPECT_FALSE(Setting(ServiceCenter::ACCESSIBILITY_PERMISSION));
  EXPECT_THAT(Reports(), ElementsAre(Int32Bytes({9004, 11})));
  permissions->Set(P::Trusted, true);
  EXPECT_EQ(PollOnce(), 1u);
  EXPECT_TRUE(Setting(ServiceCenter::ACCESSIBILITY_PERMISSION));

  // Two windows at once, then one of them gone: the poll keeps going for the other.
  channel->Disconnect(ConnectionTypes::USB);
  auto status = permissionWatch.Watch();
  auto permission = permissionWatch.Watch();
  status.reset();
  PollOnce();
  PollOnce();
  permissions->Set(P::Microphone, false);
  EXPECT_EQ(PollOnce(), 1u);
  EXPECT_FALSE(Setting(ServiceCenter::MIRCOPHONE_PERMISSION));
}

// ---- admission of TCP desk clients ----

TEST_F(DeskHostFixture, ATcpDeskClientNeedsAHubLoginFromItsAddress) {
  StartGranted();
  struct Case {
    ConnectionTypes hubVia;
    std::string hubPeer;
    std::string deskPeer;
    bool admitted;
  };
  const Case cases[] = {
      {ConnectionTypes::NONE, "", "192.168.1.20", false},
      {ConnectionTypes::TCP, "192.168.1.20", "192.168.1.20", true},
      {ConnectionTypes::TCP, "192.168.1.20", "192.168.1.21", false},
      {ConnectionTypes::TCP, "192.168.1.20", "", false},
      {ConnectionTypes::USB, "", "192.168.1.20", false},
  };
  for (const Case& c : cases) {
    hub.LogIn(c.hubVia, c.hubPeer);
    EXPECT_EQ(channel->Admits(c.deskPeer), c.admitted) << c.hubPeer << " / " << c.deskPeer;
  }
  EXPECT_TRUE(logs->Contains("Refuse desk client 192.168.1.21"));
}

TEST_F(DeskHostFixture, WithoutAHubSessionNoTcpDeskClientIsAdmitted) {
  StartGranted();
  service->SetHubSession(nullptr);
  hub.LogIn(ConnectionTypes::TCP, "10.0.0.2");
  EXPECT_FALSE(channel->Admits("10.0.0.2"));
}

}  // namespace
}  // namespace ulmo::testing
