#include "transport/tcp/TcpStreamFramer.h"

#include <algorithm>
#include <cstring>

#include "transport/TransferHeader.h"

namespace ulmo {

TcpStreamFramer::TcpStreamFramer(std::int64_t maxPayload, PayloadCheck check)
    : m_maxPayload(maxPayload), m_check(std::move(check)) {}

void TcpStreamFramer::Reserve(std::size_t capacity) {
  if (capacity <= m_capacity) return;
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (m_size > 0) std::memcpy(fresh.get(), m_buffer.get(), m_size);
  m_buffer = std::move(fresh);
  m_capacity = capacity;
}

std::uint8_t* TcpStreamFramer::Prepare(std::size_t size) {
  std::size_t needed = m_size + size;
  // Once a packet's size is known its whole room (plus one receive) is made in one step, so a large
  // packet is never copied into a bigger buffer near its end.
  std::size_t packetRoom = m_expected > m_size ? m_expected + size : 0;
  if (needed > m_capacity) {
    Reserve(packetRoom ? std::max(needed, packetRoom) : std::max(needed, m_capacity + m_capacity / 2));
  }
  return m_buffer.get() + m_size;
}

TcpStreamFramer::Result TcpStreamFramer::Feed(const std::uint8_t* data, std::size_t n) {
  if (n > 0) std::memcpy(Prepare(n), data, n);
  return Commit(n);
}

TcpStreamFramer::Result TcpStreamFramer::Commit(std::size_t n) {
  m_size += std::min(n, m_capacity - m_size);
  Result result;
  std::vector<Packet> packets;
  std::size_t offset = 0;
  m_expected = 0;
  for (;;) {
    if (m_discardRemaining > 0) {
      std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(m_discardRemaining, m_size - offset));
      offset += skip;
      m_discardRemaining -= skip;
      if (m_discardRemaining > 0) break;
    }
    if (m_size - offset < kTransferHeaderSize) break;
    TRANSFER_HEADER_Cpps header = DecodeTransferHeader(m_buffer.get() + offset);
    if (!HasValidCheckBytes(header)) {
      result.status = Status::BadCheckBytes;
      break;
    }
    std::int64_t length = header.nDataLen;
    if (length < 0 || length > m_maxPayload) {
      result.status = Status::BadLength;
      result.badLength = length;
      break;
    }
    // The packet at the start of the pending data may have been asked about at an earlier commit.
    bool alreadyKept = offset == 0 && m_headKept;
    m_headKept = false;
    if (length > kCheckedPayload && m_check && !alreadyKept && !m_check(header.nDataType, length)) {
      result.discarded.push_back({header.nDataType, header.nDataChannel, length});
      offset += kTransferHeaderSize;
      m_discardRemaining = static_cast<std::uint64_t>(length);
      continue;
    }
    std::size_t packetSize = kTransferHeaderSize + static_cast<std::size_t>(length);
    if (m_size - offset < packetSize) {
      m_expected = packetSize;
      // What is pending is moved to the start of the buffer below.
      m_headKept = length > kCheckedPayload;
      break;
    }
    packets.push_back({header.nDataType, header.nDataChannel, offset + kTransferHeaderSize, header.nDataLen});
    offset += packetSize;
  }
  if (!packets.empty()) {
    result.batch = TakeConsumed(offset, std::move(packets));
  } else if (offset > 0) {
    // Only skipped bytes were consumed.
    std::memmove(m_buffer.get(), m_buffer.get() + offset, m_size - offset);
    m_size -= offset;
  }
  if (result.status != Status::Ok) Reset();
  return result;
}

TcpStreamFramer::Batch TcpStreamFramer::TakeConsumed(std::size_t consumed, std::vector<Packet> packets) {
  Batch batch;
  batch.packets = std::move(packets);
  batch.size = consumed;
  std::size_t remainder = m_size - consumed;
  // Handing the whole buffer over saves a copy only while the packets fill most of it: a receive of
  // a few bytes into 64 KiB of room would otherwise pin that room until the owner gets to it, for
  // every small packet waiting on a slow owner.
  if (remainder <= consumed && consumed >= m_capacity / 2) {
    // The batch keeps the buffer; the (smaller) start of the next packet moves to a fresh one.
    std::unique_ptr<std::uint8_t[]> old = std::move(m_buffer);
    std::size_t oldCapacity = m_capacity;
    batch.held = oldCapacity;
    m_buffer.reset();
    m_capacity = 0;
    m_size = 0;
    if (remainder > 0) {
      Reserve(std::max({remainder, m_expected, std::min<std::size_t>(oldCapacity, 1 << 17)}));
      std::memcpy(m_buffer.get(), old.get() + consumed, remainder);
      m_size = remainder;
    }
    batch.bytes = std::move(old);
  } else {
    // Only the finished packets are copied out; a long partial packet stays where it is.
    batch.held = consumed;
    auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(consumed);
    std::memcpy(copy.get(), m_buffer.get(), consumed);
    std::memmove(m_buffer.get(), m_buffer.get() + consumed, remainder);
    m_size = remainder;
    batch.bytes = std::move(copy);
  }
  return batch;
}

void TcpStreamFramer::Reset() {
  m_size = 0;
  m_expected = 0;
  m_discardRemaining = 0;
  m_headKept = false;
}

}  // namespace ulmo
