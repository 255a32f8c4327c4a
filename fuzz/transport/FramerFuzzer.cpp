// Drives the TCP stream framer with arbitrary bytes cut into arbitrary receives and checks it
// against a straightforward parse of the whole stream: same packets, same verdict, same leftover.
//
// Input: 4 bytes that choose the receive sizes, then the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/TransferHeader.h"
#include "transport/tcp/TcpStreamFramer.h"

namespace {

// Small enough that the fuzzer reaches "over the cap" and complete packets alike.
constexpr std::int64_t kCap = 4096;

struct Seen {
  std::int32_t type;
  std::int32_t channel;
  std::vector<std::uint8_t> payload;
  bool operator==(const Seen&) const = default;
};

struct Outcome {
  std::vector<Seen> packets;
  bool rejected = false;
  std::size_t leftover = 0;
};

Outcome Reference(const std::uint8_t* data, std::size_t size) {
  Outcome out;
  std::size_t at = 0;
  while (size - at >= ulmo::kTransferHeaderSize) {
    ulmo::TRANSFER_HEADER_Cpps header = ulmo::DecodeTransferHeader(data + at);
    if (!ulmo::HasValidCheckBytes(header) || header.nDataLen < 0 || header.nDataLen > kCap) {
      out.rejected = true;
      return out;
    }
    std::size_t whole = ulmo::kTransferHeaderSize + static_cast<std::size_t>(header.nDataLen);
    if (size - at < whole) break;
    const std::uint8_t* payload = data + at + ulmo::kTransferHeaderSize;
    out.packets.push_back({header.nDataType, header.nDataChannel, {payload, payload + header.nDataLen}});
    at += whole;
  }
  out.leftover = size - at;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t seed;
  std::memcpy(&seed, data, 4);
  data += 4;
  size -= 4;

  ulmo::TcpStreamFramer framer(kCap);
  Outcome got;
  std::size_t at = 0;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    std::size_t piece = std::min<std::size_t>(size - at, (seed >> 16) % 97 + 1);
    auto result = framer.Feed(data + at, piece);
    at += piece;
    for (const auto& p : result.batch.packets) {
      if (p.length < 0 || p.offset + static_cast<std::size_t>(p.length) > result.batch.size) std::abort();
      const std::uint8_t* payload = result.batch.bytes.get() + p.offset;
      got.packets.push_back({p.dataType, p.dataChannel, {payload, payload + p.length}});
    }
    if (result.status != ulmo::TcpStreamFramer::Status::Ok) {
      got.rejected = true;
      if (framer.PendingBytes() != 0) std::abort();
      break;
    }
  }
  if (!got.rejected) got.leftover = framer.PendingBytes();

  Outcome expected = Reference(data, size);
  if (!(got.packets == expected.packets) || got.rejected != expected.rejected ||
      got.leftover != expected.leftover) {
    std::abort();
  }
  return 0;
}
