#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/audio/HeadsetAudioRoute.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/OutputMute.h"
#include "platform/audio/fake/FakeAudioDevices.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo {
namespace {

const std::string kLoadSink =
    "LoadModule module-null-sink sink_name=ulmo_hub_mic rate=48000 channels=1 sink_properties='device.description=\"ULMO Hub Mic\"'";
const std::string kLoadSource =
    "LoadModule module-remap-source master=ulmo_hub_mic.monitor source_name=ulmo_hub_mic_in "
    "channels=1 channel_map=mono master_channel_map=mono source_properties='device.description=\"ULMO Hub Mic\"'";
// The user's defaults are written again after a load (a session manager may otherwise pick the new
// device a moment later).
const std::string kKeepSink = "SetDefaultSink spk";
const std::string kKeepSource = "SetDefaultSource mic";

TEST(LoopbackDeviceTest, LoadsWhatIsMissingWithTheArgumentsTheServerAccepts) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioDevices&)> before;
    std::vector<std::string> loads;
    std::optional<std::string> sink;  // the sink found afterwards
  };
  const std::vector<Case> cases = {
      {"nothing there", [](FakeAudioDevices&) {}, {kLoadSink, kLoadSource, kKeepSink, kKeepSource}, "ulmo_hub_mic"},
      {"both there", [](FakeAudioDevices& d) { ASSERT_TRUE(EnsureLoopbackDevice(d)); }, {}, "ulmo_hub_mic"},
      {"a sink of the name under another id: only the source, on its monitor",
       [](FakeAudioDevices& d) { d.AddSink("custom", "ULMO Hub Mic"); },
       {"LoadModule module-remap-source master=custom.monitor source_name=ulmo_hub_mic_in channels=1 "
        "channel_map=mono master_channel_map=mono source_properties='device.description=\"ULMO Hub Mic\"'",
        kKeepSink, kKeepSource},
       "custom"},
      {"a monitor or a look-alike does not count",
       [](FakeAudioDevices& d) {
         d.AddSink("other", "ULMO Hub Mic 2");
         d.AddSource("x", "Monitor of ULMO Hub Mic");
       },
       {kLoadSink, kLoadSource, kKeepSink, kKeepSource}, "ulmo_hub_mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioDevices devices;
    c.before(devices);
    devices.ClearCallLog();
    EXPECT_TRUE(EnsureLoopbackDevice(devices));
    EXPECT_EQ(devices.CallLog(), c.loads);
    auto found = FindLoopbackDevice(devices);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sinkName, c.sink);
  }
  FakeAudioDevices unreachable;
  unreachable.SetReachable(false);
  EXPECT_FALSE(EnsureLoopbackDevice(unreachable));
  EXPECT_FALSE(FindLoopbackDevice(unreachable));
}

std::size_t Described(const std::optional<std::vector<AudioDevice>>& list) {
  return static_cast<std::size_t>(
      std::count_if(list->begin(), list->end(), [](const AudioDevice& d) { return d.description == kLoopbackDescription; }));
}

// The start-up and the permission checker load what is missing at the same moment, each through a
// connection of its own, on a server that lists a new device only a little later: one device.
TEST(LoopbackDeviceTest, TwoLoadersAtOnceOnALaggingServerLoadOneDevice) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    FakeAudioDevices devices;
    devices.SetListingLag(5);
    std::atomic<int> ready{0};
    auto load = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      EXPECT_TRUE(EnsureLoopbackDevice(devices));
    };
    std::thread startUp(load), permissionChecker(load);
    startUp.join();
    permissionChecker.join();
    EXPECT_EQ(devices.LoadedModules(), 2u);
    EXPECT_EQ(Described(devices.Sinks()), 1u);
    EXPECT_EQ(Described(devices.Sources()), 1u);
  }
}

// A load whose device the server listed too late for us made a second one; once both show, ours
// goes and the first stays. One the user made is never unloaded.
TEST(LoopbackDeviceTest, ASecondDeviceThisProgramLoadedIsUnloadedTheUsersOwnStays) {
  FakeAudioDevices devices;
  devices.SetListingLag(1000);
  EXPECT_FALSE(EnsureLoopbackDevice(devices));  // gave up waiting for the listing
  devices.SetListingLag(0);
  EXPECT_TRUE(EnsureLoopbackDevice(devices));
  while (Described(devices.Sinks()) < 2) {
  }
  EXPECT_TRUE(EnsureLoopbackDevice(devices));
  EXPECT_EQ(Described(devices.Sinks()), 1u);
  EXPECT_EQ(Described(devices.Sources()), 1u);
  EXPECT_EQ(devices.LoadedModules(), 2u);
  ASSERT_TRUE(FindLoopbackDevice(devices));
  EXPECT_EQ(FindLoopbackDevice(devices)->sinkName, kLoopbackSinkName);

  devices.AddSink("users_mic", "ULMO Hub Mic");
  EXPECT_TRUE(EnsureLoopbackDevice(devices));
  EXPECT_EQ(Described(devices.Sinks()), 2u);
}

TEST(HeadsetAudioRouteTest, EngageMovesPlayingAndNewStreamsReleaseBringsEverythingBack) {
  auto devices = std::make_shared<FakeAudioDevices>();
  devices->AddSink("hdmi", "HDMI");
  const auto music = devices->AddStream("music", "spk");
  const auto video = devices->AddStream("video", "hdmi");
  HeadsetAudioRoute route(devices);
  EXPECT_EQ(route.RealOutput(), "spk");

  EXPECT_EQ(route.Engage(), "ulmo_hub_headset.monitor");
  EXPECT_TRUE(route.IsEngaged());
  EXPECT_EQ(devices->DefaultSink(), "ulmo_hub_headset");
  EXPECT_EQ(devices->SinkOfStream(music), "ulmo_hub_headset");
  EXPECT_EQ(devices->SinkOfStream(video), "ulmo_hub_headset");
  EXPECT_EQ(devices->LoadedModules(), 1u);
  EXPECT_EQ(route.RealOutput(), "spk");

  // A program that started since, on a sink of its own choosing, is taken along too; nothing reloads.
  const auto game = devices->AddStream("game", "hdmi");
  EXPECT_EQ(route.Engage(), "ulmo_hub_headset.monitor");
  EXPECT_EQ(devices->SinkOfStream(game), "ulmo_hub_headset");
  EXPECT_EQ(devices->LoadedModules(), 1u);

  route.Release();
  EXPECT_FALSE(route.IsEngaged());
  EXPECT_EQ(devices->DefaultSink(), "spk");
  for (auto stream : {music, video, game}) EXPECT_EQ(devices->SinkOfStream(stream), "spk");
  EXPECT_EQ(devices->LoadedModules(), 0u);
  devices->ClearCallLog();
  route.Release();
  EXPECT_TRUE(devices->CallLog().empty());
}

// The headset's voice plays into "ULMO Hub Mic" through a stream of ours: routing the computer's
// sound must leave it there both ways, or the headset hears itself and recorders hear nothing.
TEST(HeadsetAudioRouteTest, OurOwnStreamsStayWhereTheyWereOpenedBothWays) {
  auto devices = std::make_shared<FakeAudioDevices>();
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  auto voice = devices->OpenPlayback("ulmo_hub_mic");
  ASSERT_NE(voice, nullptr);
  const auto music = devices->AddStream("music", "spk");
  std::optional<std::uint32_t> ours;
  const auto streams = devices->PlayingStreams();
  ASSERT_TRUE(streams);
  for (const auto& s : *streams)
    if (s.ours) ours = s.index;
  ASSERT_TRUE(ours);
  HeadsetAudioRoute route(devices);
  devices->ClearCallLog();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(route.Engage());
    EXPECT_EQ(devices->SinkOfStream(music), kHeadsetSinkName);
    EXPECT_EQ(devices->SinkOfStream(*ours), "ulmo_hub_mic");
    route.Release();
    EXPECT_EQ(devices->SinkOfStream(music), "spk");
    EXPECT_EQ(devices->SinkOfStream(*ours), "ulmo_hub_mic");
  }
  for (const auto& call : devices->CallLog()) EXPECT_NE(call.rfind("MoveStream " + std::to_string(*ours) + " ", 0), 0u) << call;
}

// While the headset talks, its "ULMO Hub Mic" is the default input. A program recording what the
// headset hears must not be handed the headset's voice when the private sink goes: it follows the
// computer's sound back to the real output's monitor. A call recording the headset's voice stays.
TEST(HeadsetAudioRouteTest, RecordersOfTheHeadsetsSoundFollowItBackNotIntoTheVoice) {
  auto devices = std::make_shared<FakeAudioDevices>();
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  ASSERT_TRUE(devices->SetDefaultSource("ulmo_hub_mic_in"));
  const auto call = devices->AddRecording("call", "ulmo_hub_mic_in");
  HeadsetAudioRoute route(devices);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(route.Engage(), "ulmo_hub_headset.monitor");
    const auto recorder = devices->AddRecording("recorder", "ulmo_hub_headset.monitor");
    route.Release();
    EXPECT_EQ(devices->SourceOfRecording(recorder), "spk.monitor");
    EXPECT_EQ(devices->SourceOfRecording(call), "ulmo_hub_mic_in");
  }
}

// Right after a release PipeWire may still name the private sink as the default: the next
// engagement goes back to the output of the last one, never to "ULMO Hub Mic".
TEST(HeadsetAudioRouteTest, AStaleDefaultAfterReleaseKeepsTheRealOutput) {
  auto devices = std::make_shared<FakeAudioDevices>();
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  devices->AddSink("hdmi", "HDMI");
  ASSERT_TRUE(devices->SetDefaultSink("hdmi"));
  HeadsetAudioRoute route(devices);
  ASSERT_TRUE(route.Engage());
  route.Release();
  EXPECT_EQ(devices->DefaultSink(), "hdmi");
  // The private sink still named the default, as a session manager late with the release leaves it.
  ASSERT_TRUE(devices->LoadModule("module-null-sink", "sink_name=ulmo_hub_headset sink_properties='device.description=\"ULMO Hub Headset\"'"));
  ASSERT_TRUE(devices->SetDefaultSink(kHeadsetSinkName));
  EXPECT_EQ(route.RealOutput(), "hdmi");
  ASSERT_TRUE(route.Engage());
  route.Release();
  EXPECT_EQ(devices->DefaultSink(), "hdmi");
}

// A session manager may take the new "ULMO Hub Mic" for the default output. It is the headset's
// voice: the computer's sound and its recorders go back to the speakers, never into it.
TEST(HeadsetAudioRouteTest, UlmoHubMicAsTheDefaultOutputIsNeverTakenForTheRealOne) {
  auto devices = std::make_shared<FakeAudioDevices>();
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  ASSERT_TRUE(devices->SetDefaultSink("ulmo_hub_mic"));
  const auto music = devices->AddStream("music", "spk");
  HeadsetAudioRoute route(devices);
  EXPECT_EQ(route.RealOutput(), "spk");
  ASSERT_EQ(route.Engage(), "ulmo_hub_headset.monitor");
  const auto recorder = devices->AddRecording("recorder", "ulmo_hub_headset.monitor");
  route.Release();
  EXPECT_EQ(devices->DefaultSink(), "spk");
  EXPECT_EQ(devices->SinkOfStream(music), "spk");
  EXPECT_EQ(devices->SourceOfRecording(recorder), "spk.monitor");
}

TEST(HeadsetAudioRouteTest, APrivateSinkLeftAsTheDefaultByAnEarlierRunIsReusedAndRemoved) {
  auto devices = std::make_shared<FakeAudioDevices>();
  // What a run that crashed while routing leaves behind.
  ASSERT_TRUE(devices->LoadModule("module-null-sink", "sink_name=ulmo_hub_headset sink_properties='device.description=\"ULMO Hub Headset\"'"));
  ASSERT_TRUE(devices->SetDefaultSink("ulmo_hub_headset"));
  ASSERT_EQ(devices->DefaultSink(), "ulmo_hub_headset");
  const auto stream = devices->AddStream("music", "ulmo_hub_headset");
  {
    HeadsetAudioRoute route(devices);
    EXPECT_EQ(route.RealOutput(), "spk");
    devices->ClearCallLog();
    EXPECT_TRUE(route.Engage());
    EXPECT_EQ(devices->LoadedModules(), 1u);  // reused, not loaded twice
  }  // released on destruction
  EXPECT_EQ(devices->DefaultSink(), "spk");
  EXPECT_EQ(devices->SinkOfStream(stream), "spk");
  EXPECT_EQ(devices->LoadedModules(), 0u);
}

// A run killed while the headset had the sound left the private sink as the default with programs
// in it: the next start takes that back before any headset comes, once.
TEST(HeadsetAudioRouteTest, ALeftoverRouteIsTakenBackAtStartWithoutEngaging) {
  auto devices = std::make_shared<FakeAudioDevices>();
  ASSERT_TRUE(EnsureLoopbackDevice(*devices));
  const auto music = devices->AddStream("music", "spk");
  {
    HeadsetAudioRoute killed(devices);
    ASSERT_TRUE(killed.Engage());
    const auto recorder = devices->AddRecording("recorder", "ulmo_hub_headset.monitor");
    HeadsetAudioRoute next(devices);
    EXPECT_TRUE(next.TakeBackLeftover());
    EXPECT_EQ(devices->DefaultSink(), "spk");
    EXPECT_EQ(devices->SinkOfStream(music), "spk");
    EXPECT_EQ(devices->SourceOfRecording(recorder), "spk.monitor");
    EXPECT_EQ(devices->LoadedModules(), 2u);  // "ULMO Hub Mic" alone
    EXPECT_FALSE(next.TakeBackLeftover());
  }
  // An engaged route's sink is its own, not a leftover.
  HeadsetAudioRoute engaged(devices);
  ASSERT_TRUE(engaged.Engage());
  EXPECT_FALSE(engaged.TakeBackLeftover());
  EXPECT_EQ(devices->DefaultSink(), kHeadsetSinkName);
}

// The speakers' mute held while the headset has the sound is noted in a record, so a start after a
// crash can give it back; the record goes with the hold.
TEST(OutputMuteTest, AHoldIsRecordedAndALeftRecordGivesTheMuteBackAtTheNextStart) {
  using Result = OutputMute::GiveBackResult;
  struct Case {
    const char* name;
    bool mutedBefore;
    std::function<void(FakeAudioDevices&)> meanwhile;
    Result result;
    bool mutedAfter;
    bool recordKept;
  };
  const Case cases[] = {
      {"unmuted before", false, [](FakeAudioDevices&) {}, Result::givenBack, false, false},
      {"muted before", true, [](FakeAudioDevices&) {}, Result::givenBack, true, false},
      {"unmuted by the user since", false, [](FakeAudioDevices& d) { d.SetSinkMute("spk", false); }, Result::leftAlone,
       false, false},
      {"server not answering", false, [](FakeAudioDevices& d) { d.SetReachable(false); }, Result::unreachable, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder folder;
    const auto record = folder.Path() / "mute";
    auto devices = std::make_shared<FakeAudioDevices>();
    ASSERT_TRUE(devices->SetSinkMute("spk", c.mutedBefore));
    {
      OutputMute held(devices, record);
      ASSERT_TRUE(held.Mute("spk"));
      EXPECT_TRUE(std::filesystem::exists(record));
    }  // killed: nothing given back
    c.meanwhile(*devices);
    const auto leftover = OutputMute::GiveBackLeftover(*devices, record);
    devices->SetReachable(true);
    EXPECT_EQ(leftover.sink, "spk");
    EXPECT_EQ(leftover.result, c.result);
    EXPECT_EQ(devices->SinkMute("spk"), c.mutedAfter);
    EXPECT_EQ(std::filesystem::exists(record), c.recordKept);
  }

  test::TempFolder folder;
  const auto record = folder.Path() / "mute";
  auto devices = std::make_shared<FakeAudioDevices>();
  {
    OutputMute mute(devices, record);
    ASSERT_TRUE(mute.Mute("spk"));
    EXPECT_EQ(mute.GiveBack(), Result::givenBack);
    EXPECT_FALSE(std::filesystem::exists(record)) << "a hold given back leaves no record";
  }
  // No record, or one that is not whole: nothing is touched, and a broken record goes.
  ASSERT_TRUE(devices->SetSinkMute("spk", true));
  EXPECT_EQ(OutputMute::GiveBackLeftover(*devices, record).result, Result::nothingHeld);
  std::ofstream(record) << "spk\n";
  EXPECT_EQ(OutputMute::GiveBackLeftover(*devices, record).result, Result::nothingHeld);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(devices->SinkMute("spk"), true);
}

TEST(HeadsetAudioRouteTest, AnUnreachableServerRoutesNothing) {
  auto devices = std::make_shared<FakeAudioDevices>();
  devices->SetReachable(false);
  HeadsetAudioRoute route(devices);
  EXPECT_EQ(route.Engage(), std::nullopt);
  EXPECT_FALSE(route.IsEngaged());
  route.Release();
}

}  // namespace
}  // namespace ulmo
