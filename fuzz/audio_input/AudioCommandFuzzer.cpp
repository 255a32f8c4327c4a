// The headset's audio commands (801, 803, 802 and the rest of 800-899) with any bytes: the first byte
// picks the command, the rest is its payload. The microphone module and the computer-sound sender run
// on fakes of the audio server, made anew for every input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "audio_input/ComputerAudioSender.h"
#include "audio_input/MicrophoneModule.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "platform/audio/LoopbackDevice.h"
#include "platform/audio/fake/FakeAudioDevices.h"

namespace {

class NoCapture : public ulmo::SoundCapture {
 public:
  void SetCaptureAudio(bool) override {}
};

struct World {
  World() {
    ulmo::EnsureLoopbackDevice(*devices);
    microphone = std::make_unique<ulmo::MicrophoneModule>(devices);
    microphone->SetEncryptKey(0x5A);
    host.audio.SetKey(0x5A);
    sender = std::make_unique<ulmo::ComputerAudioSender>(&host, devices, nullptr);
    sender->AttachCapture(std::make_shared<NoCapture>());
  }
  std::shared_ptr<ulmo::FakeAudioDevices> devices = std::make_shared<ulmo::FakeAudioDevices>();
  ulmo::testing::RecordingDeskHost host;
  std::unique_ptr<ulmo::MicrophoneModule> microphone;
  std::unique_ptr<ulmo::ComputerAudioSender> sender;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A world of its own per input: nothing one input leaves behind is mistaken for a leak of the
  // next, and the fuzzer keeps its leak check after every input.
  auto world = std::make_unique<World>();
  const std::int32_t type = 800 + data[0] % 8;
  const auto length = static_cast<std::int32_t>(size - 1);
  if (type == 801 || type == 803) {
    world->microphone->ProcessAudioInputCommand(type, data + 1, length);
    world->microphone->WaitIdle();
  } else {
    world->sender->ProcessAudioCommand(type, data + 1, length);
  }
  world->host.Take();
  return 0;
}
