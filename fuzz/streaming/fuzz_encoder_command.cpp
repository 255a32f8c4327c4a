// Feeds the encoder module a run of headset encoder commands (data type 200), each in a heap block
// of exactly its length so any read past it is caught. Input: per command one length byte (0-31)
// and that many bytes. Encoders run on the fake session, so creating many costs nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "desk_protocol/fake/RecordingDeskHost.h"
#include "platform/video/fake/FakeCompressionSession.h"
#include "streaming/encoder/EncoderModule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ulmo;
  testing::RecordingDeskHost host;
  auto shared = std::make_shared<testing::FakeCompressionSession::Shared>();
  EncoderModule module(host, testing::FakeCompressionSession::Factory(shared), OsVersion{6, 1, 0});
  std::size_t i = 0;
  while (i < size) {
    const std::size_t n = std::min<std::size_t>(data[i++] & 31u, size - i);
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[n ? n : 1]);
    std::memcpy(block.get(), data + i, n);
    module.ProcessClientMessage(n ? block.get() : nullptr, static_cast<std::int32_t>(n));
    i += n;
    if (host.Snapshot().size() > 1000) host.Take();
  }
  module.StopAllEncoders();
  return 0;
}
