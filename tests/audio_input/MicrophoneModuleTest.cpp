#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/audio_input/MicrophoneFixture.h"

namespace ulmo::testing {
namespace {

using namespace std::chrono_literals;

class MicrophoneModuleTest : public MicrophoneFixture {};

TEST_F(MicrophoneModuleTest, CreationLogsTheCurrentInputAndRemembersIt) {
  EXPECT_EQ(LinesEndingWith("Current audio device name Built-in Microphone").size(), 1u);
  EXPECT_FALSE(Logged("Cannot find Ulmo Audio device ID"));
  EXPECT_EQ(module->OriginalInput(), "mic");
  // Creation changes no default; it only opens the stream into the device, ready for the headset.
  EXPECT_EQ(devices->CallLog(), std::vector<std::string>{"OpenPlayback ulmo_hub_mic"});
}

// The 8 ms timer is the only thing that would wake an idle hub: it runs only while the headset's
// microphone is on.
TEST_F(MicrophoneModuleTest, TheTimerTicksOnlyWhileTheHeadsetsMicrophoneIsOn) {
  EXPECT_FALSE(module->IsTicking());
  Tick(3);
  module->SetEncryptKey(kAudioKey);
  Toggle(1);
  EXPECT_TRUE(module->IsTicking());
  AudioOf(10, 5);
  Tick(2);
  EXPECT_EQ(LastPlayback()->Samples().size(), 480u);
  Toggle(0);
  EXPECT_FALSE(module->IsTicking());
  Toggle(1);
  EXPECT_TRUE(module->IsTicking());
  module->ReleaseEngineAndRestoreInput();  // the headset left
  EXPECT_FALSE(module->IsTicking());
}

TEST_F(MicrophoneModuleTest, PayloadsPassOnlyWithAKeyAndTheMicrophoneOn) {
  // No key yet, then a key but not switched on: both dropped without a log.
  Toggle(1);
  Audio({1000, 2000});
  Tick(2);
  ASSERT_NE(LastPlayback(), nullptr);
  EXPECT_TRUE(LastPlayback()->Samples().empty());
  Toggle(0);
  module->SetEncryptKey(kAudioKey);
  Audio({1000, 2000});
  Tick(2);
  EXPECT_EQ(module->QueuedBuffers(), 0u);

  Toggle(1);
  Audio({16384, -32768, 32767, 0});
  Tick();
  EXPECT_EQ(LastPlayback()->Samples(), (std::vector<float>{0.5f, -1.0f, 32767 / 32768.0f, 0.0f}));
}

TEST_F(MicrophoneModuleTest, ToggleAndPayloadTable) {
  module->SetEncryptKey(kAudioKey);
  struct Step {
    const char* what;
    std::int32_t type;
    std::vector<std::uint8_t> bytes;
    const char* defaultInput;  // after the step
    const char* logged;        // a line the step writes, or null
  };
  const auto nine = Scrambled({0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40, 0x00, 0x7F});
  const std::vector<Step> steps = {
      {"on", 803, {1}, kLoopbackSourceName, "Client toggle true"},
      {"empty 801", 801, {}, kLoopbackSourceName, nullptr},
      {"one-byte 801", 801, {0x33}, kLoopbackSourceName, nullptr},
      {"nine bytes: four samples, the odd byte ignored", 801, nine, kLoopbackSourceName, nullptr},
      {"on again: the input set again", 803, {1}, kLoopbackSourceName, "Client toggle true"},
      {"803 without its value", 803, {}, kLoopbackSourceName, "Audio input command 803 without its value ignored"},
      {"2 switches off and says so", 803, {2}, "mic", "Client toggle false"},
      {"unknown", 805, {1}, "mic", "Unknown audio input command"},
      {"on", 803, {1}, kLoopbackSourceName, nullptr},
      {"off", 803, {0}, "mic", "Client toggle false"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::size_t before = step.logged ? Count(step.logged) : 0;
    Send(step.type, step.bytes);
    Tick();
    EXPECT_EQ(DefaultInput(), step.defaultInput);
    if (step.logged) {
      EXPECT_EQ(Count(step.logged), before + 1);
    }
  }
  // One stream into the device, opened at creation and kept across switching: only the nine bytes' four
  // samples reached it.
  ASSERT_EQ(devices->Playbacks().size(), 1u);
  auto stream = devices->Playbacks().front();
  EXPECT_EQ(stream->sinkName, kLoopbackSinkName);
  EXPECT_EQ(stream->Samples(), (std::vector<float>{16 / 32768.0f, 32 / 32768.0f, 48 / 32768.0f, 64 / 32768.0f}));
  EXPECT_EQ(Count("Client toggle"), 5u);
}

TEST_F(MicrophoneModuleTest, OffDisconnectAndQuitRestoreTheInputAndStopPlayback) {
  module->SetEncryptKey(kAudioKey);
  for (const char* how : {"off", "disconnect", "quit"}) {
    SCOPED_TRACE(how);
    Toggle(1);
    EXPECT_EQ(DefaultInput(), kLoopbackSourceName);
    if (std::string(how) == "off") {
      Toggle(0);
    } else {
      module->ReleaseEngineAndRestoreInput();  // what the host does on disconnect and the shell at quit
    }
    EXPECT_EQ(DefaultInput(), "mic");
    auto playback = LastPlayback();
    Audio({100, 200});
    Tick(2);
    EXPECT_TRUE(playback->Samples().empty());
    // Off clears the switch; a disconnect keeps it, so payloads are descrambled and dropped (no player).
    EXPECT_EQ(module->CanSendMicData(), std::string(how) != "off");
    EXPECT_EQ(module->QueuedBuffers(), 0u);
  }
}

TEST_F(MicrophoneModuleTest, SwitchingOffDropsQueuedSoundSoNothingStalePlaysLater) {
  module->SetEncryptKey(kAudioKey);
  Toggle(1);
  for (int i = 0; i < 5; ++i) AudioOf(10, 111);
  module->WaitIdle();
  EXPECT_EQ(module->QueuedBuffers(), 5u);
  Toggle(0);
  Toggle(1);
  AudioOf(10, 222);
  Tick(3);
  auto samples = LastPlayback()->Samples();
  ASSERT_EQ(samples.size(), 480u);
  EXPECT_FLOAT_EQ(samples.front(), 222 / 32768.0f);
}

TEST_F(MicrophoneModuleTest, QueueHoldsAtMost200MsAndDropsTheOldestWithACount) {
  module->SetEncryptKey(kAudioKey);
  Toggle(1);
  // 50 payloads of 10 ms arrive at once: only the newest 200 ms stay.
  for (int i = 0; i < 50; ++i) AudioOf(10, static_cast<std::int16_t>(i));
  module->WaitIdle();
  EXPECT_EQ(module->QueuedBuffers(), 20u);
  Tick();
  EXPECT_EQ(Count("Dropped 30 late microphone buffers"), 1u);
  Tick(40);
  auto samples = LastPlayback()->Samples();
  ASSERT_EQ(samples.size(), 20u * 480u);
  EXPECT_FLOAT_EQ(samples.front(), 30 / 32768.0f);
  EXPECT_FLOAT_EQ(samples.back(), 49 / 32768.0f);
  EXPECT_EQ(Count("Dropped"), 1u);
}

TEST_F(MicrophoneModuleTest, DrainsWhatIsDueEachTickSoShortPayloadsNeverPileUp) {
  module->SetEncryptKey(kAudioKey);
  Toggle(1);
  struct Case {
    int payloadMs;
    int everyMs;
  };
  // Real time paced by the manual clock in 1 ms steps; payloads shorter than a tick, equal and longer.
  for (const Case c : {Case{10, 10}, Case{5, 5}, Case{2, 2}, Case{20, 20}}) {
    SCOPED_TRACE(c.payloadMs);
    auto playback = LastPlayback();
    const std::size_t before = playback->Samples().size();
    std::size_t deepest = 0;
    const int seconds = 1;
    for (int ms = 0; ms < seconds * 1000; ++ms) {
      if (ms % c.everyMs == 0) AudioOf(c.payloadMs, 7);
      module->WaitIdle();
      deepest = std::max(deepest, module->QueuedBuffers());
      clock.Advance(1ms);
    }
    Tick(10);
    EXPECT_EQ(playback->Samples().size() - before, static_cast<std::size_t>(seconds * 48000));
    // Never more than the sound of a tick and the lead waits.
    EXPECT_LE(deepest * static_cast<std::size_t>(c.payloadMs), 30u);
  }
  EXPECT_FALSE(Logged("Dropped"));
}

TEST_F(MicrophoneModuleTest, DelayABurstLeftBehindIsDroppedWithinASecond) {
  module->SetEncryptKey(kAudioKey);
  Toggle(1);
  // A stall of the link: 100 ms of payloads at once, then the steady pace again.
  for (int i = 0; i < 10; ++i) AudioOf(10, 1);
  std::vector<std::size_t> depth;
  for (int ms = 0; ms < 3000; ++ms) {
    if (ms % 10 == 0) AudioOf(10, 2);
    module->WaitIdle();
    depth.push_back(module->QueuedBuffers());
    clock.Advance(1ms);
  }
  EXPECT_GE(depth[500], 5u);  // the burst still waits half a second later
  EXPECT_LE(*std::max_element(depth.begin() + 1500, depth.end()), 2u);  // what the steady pace leaves
  EXPECT_TRUE(Logged("late microphone buffers"));
}

TEST_F(MicrophoneModuleTest, TheInputToRestoreIsTheFirstDefaultThatIsNotTheVirtualOne) {
  // After a crash the virtual device may still be the default when the module starts.
  module.reset();
  devices->SetDefaultSource(kLoopbackSourceName);
  module = std::make_unique<MicrophoneModule>(devices, clock);
  EXPECT_EQ(module->OriginalInput(), std::nullopt);
  Toggle(1);
  Toggle(0);
  EXPECT_EQ(DefaultInput(), kLoopbackSourceName);  // nothing known to go back to
  devices->AddSource("usb", "USB Microphone");
  devices->SetDefaultSource("usb");
  Toggle(1);
  EXPECT_EQ(module->OriginalInput(), "usb");
  Toggle(0);
  EXPECT_EQ(DefaultInput(), "usb");
}

TEST_F(MicrophoneModuleTest, TheLaterOfTwoDevicesOfTheNameIsUsed) {
  devices->AddSink("second", kLoopbackDescription);
  devices->AddSource("second_in", kLoopbackDescription);
  Toggle(1);
  EXPECT_EQ(DefaultInput(), "second_in");
  EXPECT_EQ(LastPlayback()->sinkName, "second");
}

// A voice stream that stops while the headset still talks is said once and replaced at once; while
// no new one can be opened it is tried again each second, with nothing more logged.
TEST_F(MicrophoneModuleTest, PlaybackThatStopsIsLoggedOnceAndReopenedWhileTheHeadsetStillTalks) {
  module->SetEncryptKey(kAudioKey);
  Toggle(1);
  auto first = LastPlayback();
  first->Kill();
  for (int i = 0; i < 3; ++i) {
    AudioOf(10, 5);
    Tick(2);
  }
  EXPECT_EQ(Count("ULMO Hub Mic playback stopped"), 1u);
  EXPECT_EQ(Count("ULMO Hub Mic playback opened again"), 1u);
  auto second = LastPlayback();
  ASSERT_NE(second, first);
  // The piece whose write found the stream stopped is gone with it; the two after it play.
  EXPECT_EQ(second->Samples().size(), 960u) << "the voice stayed silent until the next switch-on";

  // The server does not answer for a while.
  second->Kill();
  devices->SetReachable(false);
  for (int i = 0; i < 200; ++i) {
    AudioOf(10, 5);
    Tick(1);
  }
  EXPECT_EQ(Count("ULMO Hub Mic playback stopped"), 2u);
  EXPECT_EQ(Count("Cannot start the ULMO Hub Mic playback"), 0u);
  devices->SetReachable(true);
  for (int i = 0; i < 130 && LastPlayback() == second; ++i) {
    AudioOf(10, 5);
    Tick(1);
  }
  ASSERT_NE(LastPlayback(), second) << "not opened again within a second of the server's return";
  AudioOf(10, 5);
  Tick(2);
  EXPECT_EQ(LastPlayback()->Samples().size(), 480u);
  EXPECT_EQ(Count("ULMO Hub Mic playback opened again"), 2u);

  // Switched off, a stream that stops is not replaced.
  Toggle(0);
  const auto open = devices->Playbacks().size();
  LastPlayback()->Kill();
  Tick(200);
  EXPECT_EQ(devices->Playbacks().size(), open);
}

class MicrophoneWithoutDeviceTest : public MicrophoneFixture {
 protected:
  void SetUp() override {
    withLoopback = false;
    MicrophoneFixture::SetUp();
  }
};

TEST_F(MicrophoneWithoutDeviceTest, ADeviceThatAppearsAfterStartWorks) {
  EXPECT_EQ(Count("Cannot find Ulmo Audio device ID"), 1u);
  module->SetEncryptKey(kAudioKey);
  Toggle(1);
  EXPECT_EQ(Count("Cannot find Ulmo Audio device ID"), 2u);
  EXPECT_EQ(DefaultInput(), "mic");  // nothing was built
  EXPECT_TRUE(module->CanSendMicData());
  EXPECT_FALSE(module->IsTicking());
  AudioOf(10, 9);
  Tick(2);
  EXPECT_EQ(module->QueuedBuffers(), 0u);  // no player: dropped, not piled up

  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  Toggle(1);
  AudioOf(10, 9);
  Tick(2);
  ASSERT_NE(LastPlayback(), nullptr);
  EXPECT_EQ(LastPlayback()->Samples().size(), 480u);
  Toggle(0);
  EXPECT_EQ(DefaultInput(), "mic");
}

TEST_F(MicrophoneWithoutDeviceTest, AnUnreachableServerIsSurvived) {
  module.reset();
  devices->SetReachable(false);
  module = std::make_unique<MicrophoneModule>(devices, clock);
  module->SetEncryptKey(kAudioKey);
  Toggle(1);
  AudioOf(10, 1);
  Tick(2);
  Toggle(0);
  module->ReleaseEngineAndRestoreInput();
  EXPECT_TRUE(devices->Playbacks().empty());
  EXPECT_TRUE(LinesEndingWith("Current audio device name ").size() == 1);
}

// Payloads, toggles, releases and key changes from their own threads, on the real clock and timer:
// for the thread sanitizer.
TEST(MicrophoneModuleThreads, PayloadsTogglesAndReleasesRaceSafely) {
  auto devices = std::make_shared<FakeAudioDevices>();
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  MicrophoneModule module(devices);
  module.SetEncryptKey(kAudioKey);
  std::atomic<bool> stop{false};
  const auto payload = Scrambled(Pcm(std::vector<std::int16_t>(480, 3)));
  std::thread receive([&] {
    for (int i = 0; i < 400; ++i) {
      module.ProcessAudioInputCommand(801, payload.data(), static_cast<std::int32_t>(payload.size()));
      if (i % 40 == 0) {
        const std::uint8_t on = static_cast<std::uint8_t>((i / 40) % 2 == 0);
        module.ProcessAudioInputCommand(803, &on, 1);
      }
      std::this_thread::sleep_for(100us);
    }
    stop = true;
  });
  std::thread host([&] {
    while (!stop) {
      module.ReleaseEngineAndRestoreInput();
      module.SetEncryptKey(kAudioKey);
      std::this_thread::sleep_for(1ms);
    }
  });
  receive.join();
  host.join();
  module.WaitIdle();
  SUCCEED();
}

}  // namespace
}  // namespace ulmo::testing
