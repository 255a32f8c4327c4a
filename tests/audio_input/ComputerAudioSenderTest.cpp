#include <gtest/gtest.h>

#include "audio_input/ComputerAudioSender.h"
#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/WireBytes.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "platform/audio/fake/FakeAudioDevices.h"
#include "tests/transport/LogCapture.h"

namespace ulmo::testing {
namespace {

constexpr std::uint64_t kKey = 0x0102030405060799ull;

class FakeSoundCapture : public SoundCapture {
 public:
  void SetCaptureAudio(bool enable) override { calls.push_back(enable); }
  std::vector<bool> calls;
};

// Planar float channels kept alive for a buffer that points into them.
struct Planes {
  explicit Planes(std::vector<std::vector<float>> channels) : data(std::move(channels)) {
    for (auto& c : data) pointers.push_back(c.data());
  }
  CapturedAudioBuffer Buffer(double rate = 48000, bool interleaved = false) const {
    return {rate, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data.front().size()),
            pointers.data(), interleaved};
  }
  std::vector<std::vector<float>> data;
  std::vector<const float*> pointers;
};

class ComputerAudioSenderTest : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    host.audio.SetKey(kKey);
    devices = std::make_shared<FakeAudioDevices>();
    music = devices->AddStream("music", "spk");
    sender = std::make_unique<ComputerAudioSender>(&host, devices, [this](const std::string& s) { sources.push_back(s); });
  }
  void TearDown() override {
    sender.reset();
    LogCapture::TearDown();
  }
  void Command(std::int32_t type, std::vector<std::uint8_t> bytes) {
    sender->ProcessAudioCommand(type, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  void Command802(std::int32_t value) {
    std::vector<std::uint8_t> bytes(4);
    wire::WriteInt32(bytes.data(), value);
    Command(802, bytes);
  }
  // What the capture module does when it makes the first capture of a connection.
  void CreateFirstCapture() {
    sender->AttachCapture(capture);
    sender->SetHeadsetAudio(sender->IsEnableHeadsetAudio());
  }
  std::vector<std::int32_t> Notices() {
    std::vector<std::int32_t> out;
    for (const auto& s : host.OfType(7))
      if (s.dataChannel == 0 && s.bytes.size() == 4) out.push_back(wire::ReadInt32(s.bytes.data()));
    host.Take();
    return out;
  }
  std::vector<std::string> Mutes() {
    std::vector<std::string> out;
    for (const auto& line : devices->CallLog())
      if (line.rfind("SetSinkMute", 0) == 0) out.push_back(line);
    return out;
  }

  RecordingDeskHost host;
  std::shared_ptr<FakeAudioDevices> devices;
  std::uint32_t music = 0;
  std::shared_ptr<FakeSoundCapture> capture = std::make_shared<FakeSoundCapture>();
  std::vector<std::string> sources;
  std::unique_ptr<ComputerAudioSender> sender;
};

TEST_F(ComputerAudioSenderTest, HeadsetAudioCommandTable) {
  // Before any capture: only stored.
  Command802(1);
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(Mutes().empty());
  EXPECT_EQ(devices->SinkOfStream(music), "spk");

  // The first capture takes the sound: notice, routing, recording, mute.
  CreateFirstCapture();
  EXPECT_EQ(Notices(), std::vector<std::int32_t>{1});
  EXPECT_EQ(capture->calls, std::vector<bool>{true});
  EXPECT_EQ(sources, std::vector<std::string>{"ulmo_hub_headset.monitor"});
  EXPECT_EQ(devices->SinkOfStream(music), "ulmo_hub_headset");
  EXPECT_EQ(Mutes(), std::vector<std::string>{"SetSinkMute spk 1"});

  struct Step {
    std::int32_t value;
    bool captureOn;
    const char* musicOn;
    std::size_t mutes;  // mute writes so far
  };
  // Switching off gives the speakers back their sound once; they stay muted while the headset has it.
  for (const Step& step : {Step{0, false, "spk", 2}, Step{2, false, "spk", 2}, Step{1, true, "ulmo_hub_headset", 3}}) {
    SCOPED_TRACE(step.value);
    Command802(step.value);
    EXPECT_EQ(Notices(), std::vector<std::int32_t>{step.value});
    EXPECT_EQ(capture->calls.back(), step.captureOn);
    EXPECT_EQ(devices->SinkOfStream(music), step.musicOn);
    EXPECT_EQ(Mutes().size(), step.mutes);
    EXPECT_EQ(devices->SinkMute("spk"), step.captureOn);
  }

  // Short and foreign commands change nothing.
  host.Take();
  Command(802, {0, 0, 0});
  Command(805, {1, 0, 0, 0});
  EXPECT_EQ(sender->IsEnableHeadsetAudio(), 1);
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(Logged("Audio command 802 of 3 bytes ignored"));
  EXPECT_TRUE(Logged("Unknown audio cmd type 805"));
}

TEST_F(ComputerAudioSenderTest, PauseSilencesTheNoticeAndResumeAppliesTheValueAgain) {
  Command802(1);
  CreateFirstCapture();
  Notices();
  // What the capture module does on pause and resume.
  host.status.setClientStatus(CLIENT_STATUS_PAUSE);
  sender->SetHeadsetAudio(0);
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(capture->calls.back(), false);
  EXPECT_EQ(devices->SinkOfStream(music), "spk");
  host.status.setClientStatus(CLIENT_STATUS_NORMAL);
  sender->SetHeadsetAudio(1);
  EXPECT_EQ(Notices(), std::vector<std::int32_t>{1});
  EXPECT_EQ(capture->calls.back(), true);
  EXPECT_EQ(devices->SinkOfStream(music), "ulmo_hub_headset");
  EXPECT_EQ(Mutes(), (std::vector<std::string>{"SetSinkMute spk 1", "SetSinkMute spk 0", "SetSinkMute spk 1"}));
}

TEST_F(ComputerAudioSenderTest, ReleasingTheCaptureRoutesEverythingBackAndLaterCommandsOnlyStore) {
  Command802(1);
  CreateFirstCapture();
  sender->ReleaseCapture();
  EXPECT_EQ(devices->SinkOfStream(music), "spk");
  EXPECT_EQ(devices->DefaultSink(), "spk");
  EXPECT_EQ(devices->LoadedModules(), 0u);
  EXPECT_EQ(devices->SinkMute("spk"), false);
  Notices();
  const auto calls = capture->calls.size();
  Command802(0);
  Command802(1);
  EXPECT_EQ(capture->calls.size(), calls);
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(devices->SinkOfStream(music), "spk");
}

// Every way the sound leaves the headset gives the speakers the mute they had before it came, unless
// someone changed it while the headset had the sound.
TEST_F(ComputerAudioSenderTest, TheSpeakersGetTheirMuteBackWhenTheSoundLeavesTheHeadset) {
  struct Case {
    const char* leave;
    bool mutedBefore;
    std::optional<bool> changedMeanwhile;  // what someone else set while the headset had the sound
    bool mutedAfter;
  };
  const Case cases[] = {
      {"802 with 0", false, std::nullopt, false},  {"802 with 0", true, std::nullopt, true},
      {"pause", false, std::nullopt, false},       {"release", false, std::nullopt, false},
      {"quit", false, std::nullopt, false},        {"802 with 0", false, false, false},
      {"release", false, false, false},            {"802 with 0", true, false, false},
  };
  const std::string kLeftAlone = "was muted or unmuted by someone else meanwhile; left as it is";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leave) + (c.mutedBefore ? ", muted before" : ", sounding before") +
                 (c.changedMeanwhile ? ", changed meanwhile" : ""));
    devices = std::make_shared<FakeAudioDevices>();
    music = devices->AddStream("music", "spk");
    sender = std::make_unique<ComputerAudioSender>(&host, devices, nullptr);
    const std::size_t linesBefore = Count(kLeftAlone);
    devices->SetSinkMute("spk", c.mutedBefore);
    Command802(1);
    CreateFirstCapture();
    EXPECT_EQ(devices->SinkMute("spk"), true);
    // A second 1 while held does not take the muted state for the one to give back.
    Command802(1);
    if (c.changedMeanwhile) devices->SetSinkMute("spk", *c.changedMeanwhile);
    const std::string leave = c.leave;
    if (leave == "802 with 0") Command802(0);
    if (leave == "pause") sender->SetHeadsetAudio(0);
    if (leave == "release") sender->ReleaseCapture();
    if (leave == "quit") sender.reset();
    EXPECT_EQ(devices->SinkMute("spk"), c.mutedAfter);
    EXPECT_EQ(Count(kLeftAlone) - linesBefore, c.changedMeanwhile ? 1u : 0u);
    // Given back once: a later release or switch-off leaves the speakers alone.
    devices->SetSinkMute("spk", !c.mutedAfter);
    if (sender) sender->ReleaseCapture();
    EXPECT_EQ(devices->SinkMute("spk"), !c.mutedAfter);
  }
}

TEST_F(ComputerAudioSenderTest, ABufferGoesOutAsTwoScrambledHalvesOfInterleavedSamples) {
  // Stereo, 5 frames: left counts up, right down; full scale and beyond are clipped.
  Planes planes({{0.0f, 0.25f, 0.5f, 1.0f, 2.0f}, {-0.0f, -0.25f, -0.5f, -1.0f, -2.0f}});
  sender->ConvertAudioBuffer(planes.Buffer());
  auto sent = host.OfType(7);
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::uint8_t> joined;
  for (auto& packet : sent) {
    EXPECT_EQ(packet.dataChannel, 1);
    EXPECT_EQ(packet.bytes.size(), 10u);  // 5 frames x 2 channels x 2 bytes, halved
    DescrambleAudio(static_cast<std::uint8_t>(kKey & 0xFF), packet.bytes.data(), packet.bytes.size());
    joined.insert(joined.end(), packet.bytes.begin(), packet.bytes.end());
  }
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i < joined.size(); i += 2)
    samples.push_back(static_cast<std::int16_t>(joined[i] | joined[i + 1] << 8));
  EXPECT_EQ(samples, (std::vector<std::int16_t>{0, 0, 8192, -8192, 16384, -16384, 32767, -32768, 32767, -32768}));
}

TEST_F(ComputerAudioSenderTest, WhatIsNotSentAndWhatIsDropped) {
  Planes mono({std::vector<float>(480, 0.1f)});
  Planes stereo({std::vector<float>(480, 0.1f), std::vector<float>(480, 0.1f)});

  // Interleaved input is ignored and makes no format.
  sender->ConvertAudioBuffer(stereo.Buffer(48000, true));
  EXPECT_TRUE(host.Take().empty());

  // The first buffer fixes the format; later ones in another are dropped with one line.
  sender->ConvertAudioBuffer(mono.Buffer());
  EXPECT_EQ(host.Take().size(), 2u);
  for (int i = 0; i < 3; ++i) sender->ConvertAudioBuffer(stereo.Buffer());
  sender->ConvertAudioBuffer(mono.Buffer(44100));
  EXPECT_TRUE(host.Take().empty());
  EXPECT_EQ(Count("Captured audio changed format, buffers dropped"), 1u);
  sender->ConvertAudioBuffer(mono.Buffer());
  EXPECT_EQ(host.Take().size(), 2u);

  // Paused, or no key yet: produced and dropped.
  host.status.setClientStatus(CLIENT_STATUS_PAUSE);
  sender->ConvertAudioBuffer(mono.Buffer());
  EXPECT_TRUE(host.Take().empty());
  host.status.setClientStatus(CLIENT_STATUS_NORMAL);
  RecordingDeskHost keyless;
  ComputerAudioSender without(&keyless, devices, nullptr);
  without.ConvertAudioBuffer(mono.Buffer());
  EXPECT_TRUE(keyless.Take().empty());
}

}  // namespace
}  // namespace ulmo::testing
