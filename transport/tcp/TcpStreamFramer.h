#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ulmo {

// Cuts the TCP byte stream into packets (28-byte header, then exactly nDataLen payload bytes).
// It knows nothing of sockets: the receive loop writes into Prepare()'s room and calls Commit(),
// the fuzzer calls Feed().
//
// Once a header fails its checks the stream has lost its framing for good, so the framer reports it
// and the caller ends the connection; the pending bytes are dropped.
class TcpStreamFramer {
 public:
  struct Packet {
    std::int32_t dataType;
    std::int32_t dataChannel;
    std::size_t offset;  // of the payload inside Batch::bytes
    std::int32_t length;
  };
  // The packets completed by one Commit, all lying in one buffer that the batch owns.
  struct Batch {
    std::shared_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::size_t held = 0;  // bytes allocated behind `bytes`, kept until the last packet is delivered
    std::vector<Packet> packets;
  };
  // A packet whose payload was skipped while it arrived, never buffered.
  struct Discarded {
    std::int32_t dataType;
    std::int32_t dataChannel;
    std::int64_t length;
  };
  enum class Status { Ok, BadCheckBytes, BadLength };
  struct Result {
    Status status = Status::Ok;
    std::int64_t badLength = 0;  // the rejected nDataLen, for BadLength
    Batch batch;                 // packets completed before any rejected header
    std::vector<Discarded> discarded;  // headers whose payload the check turned down
  };
  // Asked for every header whose payload is larger than kCheckedPayload: true keeps the packet,
  // false skips its payload as it arrives. Smaller payloads cost no more than one receive anyway.
  using PayloadCheck = std::function<bool(std::int32_t dataType, std::int64_t length)>;
  static constexpr std::int64_t kCheckedPayload = 64 * 1024;

  explicit TcpStreamFramer(std::int64_t maxPayload, PayloadCheck check = {});

  // Room for at least size more bytes at the end of the pending data.
  std::uint8_t* Prepare(std::size_t size);
  // Takes n bytes written into Prepare()'s room and cuts what is complete.
  Result Commit(std::size_t n);
  Result Feed(const std::uint8_t* data, std::size_t n);

  std::size_t PendingBytes() const { return m_size; }
  // Bytes allocated for pending data; for tests.
  std::size_t Capacity() const { return m_capacity; }
  void Reset();

 private:
  void Reserve(std::size_t capacity);
  Batch TakeConsumed(std::size_t consumed, std::vector<Packet> packets);

  const std::int64_t m_maxPayload;
  std::unique_ptr<std::uint8_t[]> m_buffer;
  std::size_t m_capacity = 0;
  std::size_t m_size = 0;
  // Size of the packet being assembled once its header is known, so its room is made in one step.
  std::size_t m_expected = 0;
  const PayloadCheck m_check;
  std::uint64_t m_discardRemaining = 0;
  bool m_headKept = false;  // the packet the pending data starts with was already let through  // payload bytes of a turned-down packet still to skip
};

}  // namespace ulmo
