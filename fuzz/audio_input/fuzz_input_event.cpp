// Feeds the input module with arbitrary input messages from the headset: channel and data type from
// the first byte, the payload in a heap block of exactly its size so any read past it is caught.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "audio_input/InputModule.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "foundation/runtime/MainQueue.h"
#include "platform/input/fake/FakeInputPlatform.h"

namespace {

using namespace ulmo;

struct Rig {
  ManualClock clock;
  testing::RecordingDeskHost host;
  std::shared_ptr<FakeInputPlatform> platform = std::make_shared<FakeInputPlatform>();
  std::shared_ptr<FakeDisplayBounds> displays = std::make_shared<FakeDisplayBounds>();
  std::unique_ptr<InputModule> module;

  Rig() {
    displays->Set(1, {0, 0, 1920, 1080});
    displays->Set(2, {1920, 0, 1920, 1080});
    displays->SetMain(1);
    InputEnvironment env;
    env.platform = platform;
    env.displays = displays;
    env.clock = &clock;
    env.mainQueue = &MainQueue::Shared();
    host.input.SetKey(0x1234567);
    module = std::make_unique<InputModule>(host, env);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MainQueue::Shared().AdoptCurrentThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  if (size < 1) return 0;
  std::int32_t channel = data[0] & 0x0f;
  std::int32_t type = (data[0] & 0x10) != 0 ? 401 : 400;
  std::vector<std::uint8_t> payload(data + 1, data + size);
  auto block = std::make_unique<std::uint8_t[]>(payload.size());
  std::copy(payload.begin(), payload.end(), block.get());
  rig.clock.Advance(std::chrono::milliseconds(data[0] >> 5));
  rig.module->ProcessInputEvent(type, channel, payload.empty() ? nullptr : block.get(),
                                static_cast<std::int32_t>(payload.size()));
  MainQueue::Shared().Pump();
  rig.platform->TakePosted();
  rig.platform->TakeWarps();
  rig.host.Take();
  return 0;
}
