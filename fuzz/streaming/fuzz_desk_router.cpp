// Feeds the desk host's receive path with arbitrary messages: data type, channel and payload from
// the input, the payload in a heap block of exactly its size so any read past it is caught. The
// modules copy what they are handed, so a length that overstates the bytes shows up too.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/log/LogRouter.h"
#include "foundation/runtime/MainQueue.h"
#include "platform/permissions/linux/LinuxPermissionChecker.h"
#include "streaming/ServiceCenter.h"
#include "transport/fake/FakePacketChannel.h"

namespace {

using namespace ulmo;

void Touch(const std::uint8_t* bytes, std::int32_t length) {
  std::vector<std::uint8_t> copy(bytes, bytes + length);
  (void)copy;
}

struct Capture : CaptureProtocol {
  void ProcessMessage(std::int32_t, std::int32_t, const std::uint8_t* b, std::int32_t n) override { Touch(b, n); }
  void ProcessIddEvent(std::int32_t, const std::uint8_t* b, std::int32_t n) override { Touch(b, n); }
  void ReleaseAllCaptures() override {}
  void OnClientStatusChanged(std::int32_t) override {}
};
struct Input : InputProtocol {
  void StartInputHelper() override {}
  void ProcessInputEvent(std::int32_t, std::int32_t, const std::uint8_t* b, std::int32_t n) override { Touch(b, n); }
  void SetClientStatus(std::int32_t) override {}
  void UnlockCursor() override {}
};
struct Microphone : MicrophoneProtocol {
  void ProcessAudioInputCommand(std::int32_t, const std::uint8_t* b, std::int32_t n) override { Touch(b, n); }
  void SetEncryptKey(std::uint64_t) override {}
  void ReleaseEngineAndRestoreInput() override {}
};
struct Encoder : EncoderProtocol {
  void ProcessClientMessage(const std::uint8_t* b, std::int32_t n) override { Touch(b, n); }
  void ProcessCaptureModuleMessage(const std::uint8_t* b, std::int32_t n) override { Touch(b, n); }
  void StopAllEncoders() override {}
  void AddConnectIndex() override {}
  void SetEncryptKey(std::uint64_t) override {}
};

struct Host {
  Host() {
    ServiceCenter::Options options;
    options.channelFactory = [this] {
      auto made = std::make_unique<FakePacketChannel>();
      channel = made.get();
      return made;
    };
    options.permissions = std::make_shared<LinuxPermissionChecker>();
    options.settings = &settings;
    options.clientStatus = &status;
    options.audioCryption = &audio;
    options.inputCryption = &input;
    options.keyStore = &keys;
    options.mainQueue = &main;
    options.modules.capture = [](DeskHost&) { return std::make_shared<Capture>(); };
    options.modules.input = [](DeskHost&) { return std::make_shared<Input>(); };
    options.modules.microphone = [] { return std::make_shared<Microphone>(); };
    options.modules.encoder = [](DeskHost&) { return std::make_shared<Encoder>(); };
    service = std::make_unique<ServiceCenter>(std::move(options));
    service->Start();
  }
  SystemSettings settings{nullptr};
  ClientStatus status;
  AudioCryption audio;
  InputCryption input;
  RSAKeyStore keys;
  MainQueue main;
  // The fake keeps every packet sent; it is emptied after each input so memory stays flat.
  FakePacketChannel* channel = nullptr;
  std::unique_ptr<ServiceCenter> service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host* host = [] {
    LogRouter::Shared().RemoveAllLoggers();
    return new Host();
  }();
  if (size < 9) return 0;
  std::int32_t dataType, channel;
  std::memcpy(&dataType, data, 4);
  std::memcpy(&channel, data + 4, 4);
  const bool fromModule = data[8] & 1;
  std::vector<std::uint8_t> payload(data + 9, data + size);
  auto* bytes = payload.empty() ? nullptr : payload.data();
  // Keep the types a module may send (not a raw frame record: its surface means nothing here).
  if (fromModule && dataType != 201) {
    host->service->SendModuleData(dataType, channel, bytes, static_cast<std::int32_t>(payload.size()));
  } else {
    // Key blocks need a pair now and then.
    if ((data[8] & 2) != 0) host->service->OnReceiveData(12345, 0, nullptr, 0);
    host->service->OnReceiveData(dataType, channel, bytes, static_cast<std::int32_t>(payload.size()));
  }
  if (host->channel) host->channel->TakeSent();
  return 0;
}
