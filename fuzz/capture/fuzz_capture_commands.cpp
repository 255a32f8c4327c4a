// Feeds the capture module's command paths with arbitrary messages: a selector byte (capture
// command, display event 302 or 307, audio command), then the channel, then the payload in a heap
// block of exactly its size so any read past it is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "desk_protocol/WireBytes.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "platform/capture/fake/FakeCaptureSystem.h"
#include "platform/display/fake/FakeDisplays.h"
#include "streaming/capture/CKXModCaptureImpl.h"

namespace {

using namespace ulmo;

struct World {
  testing::RecordingDeskHost host;
  testing::FakeDisplays displays;
  testing::FakeCaptureSystem capture;
  std::unique_ptr<CKXModCaptureImpl> module;
  World() {
    CaptureModuleDeps deps{displays, capture, SystemClock::Instance(), [] {}, [] {}, [](Duration) {}};
    module = std::make_unique<CKXModCaptureImpl>(&host, deps);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  // A world of its own per input (the fakes record every call): nothing one input leaves behind is
  // mistaken for a leak of the next, and the fuzzer keeps its leak check after every input.
  auto world = std::make_unique<World>();
  const std::uint8_t selector = data[0];
  const std::int32_t channel = wire::ReadInt32(data + 1);
  std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[size - 5]);
  std::memcpy(payload.get(), data + 5, size - 5);
  const auto length = static_cast<std::int32_t>(size - 5);
  switch (selector % 4) {
    case 0: world->module->ProcessMessage(100, channel, payload.get(), length); break;
    case 1: world->module->ProcessIddEvent(302, payload.get(), length); break;
    case 2: world->module->ProcessIddEvent(307, payload.get(), length); break;
    case 3: world->module->ProcessMessage(800 + (selector >> 2) % 100, channel, payload.get(), length); break;
  }
  world->module->ReleaseAllCaptures();
  world->module->DrainForTesting();
  world->host.Take();
  return 0;
}
