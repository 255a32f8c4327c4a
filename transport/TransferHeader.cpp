/*
 * Builds, writes and reads the 28-byte packet header on the wire. MakeTransferHeader fills in the
 * header for an outgoing payload. EncodeTransferHeader writes each field at its fixed offset,
 * least significant byte first, into a buffer of at least 28 bytes. DecodeTransferHeader reads the
 * same layout back without judging it, and HasValidCheckBytes then compares only the two leading
 * bytes.
 */
#include "transport/TransferHeader.h"

namespace ulmo {

namespace {

// The value is cast to unsigned first so the shifts are defined for negative values; 0x01020304 is
// written as 04 03 02 01.
void PutInt32(std::uint8_t* out, std::int32_t value) {
  auto v = static_cast<std::uint32_t>(value);
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::int32_t GetInt32(const std::uint8_t* in) {
  std::uint32_t v = static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
                    (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
  // Bytes FF FF FF FF come back as -1, which mirrors PutInt32.
  return static_cast<std::int32_t>(v);
}

}  // namespace

TRANSFER_HEADER_Cpps MakeTransferHeader(std::int32_t dataType, std::int32_t priority, std::int32_t channel,
                                        std::int32_t length) {
  TRANSFER_HEADER_Cpps header;
  // The sum is taken in 64 bits so the addition itself cannot overflow; at length 2147483619
  // (kMaxSendPayload) the total is exactly 2147483647.
  header.nTotalLen = static_cast<std::int32_t>(static_cast<std::int64_t>(length) + kTransferHeaderSize);
  header.nDataPriority = priority;
  header.nDataType = dataType;
  header.nDataChannel = channel;
  header.nDataLen = length;
  return header;
}

void EncodeTransferHeader(const TRANSFER_HEADER_Cpps& header, std::uint8_t* out) {
  // The offsets match the static_asserts on the struct, and the caller's buffer must hold 28
  // bytes.
  out[0] = header.cCheckBytes[0];
  out[1] = header.cCheckBytes[1];
  out[2] = static_cast<std::uint8_t>(header.cReserved[0]);
  out[3] = static_cast<std::uint8_t>(header.cReserved[1]);
  PutInt32(out + 4, header.nReserved);
  PutInt32(out + 8, header.nTotalLen);
  PutInt32(out + 12, header.nDataPriority);
  PutInt32(out + 16, header.nDataType);
  PutInt32(out + 20, header.nDataChannel);
  PutInt32(out + 24, header.nDataLen);
}

TRANSFER_HEADER_Cpps DecodeTransferHeader(const std::uint8_t* in) {
  TRANSFER_HEADER_Cpps header;
  header.cCheckBytes[0] = in[0];
  header.cCheckBytes[1] = in[1];
  header.cReserved[0] = static_cast<std::int8_t>(in[2]);
  header.cReserved[1] = static_cast<std::int8_t>(in[3]);
  header.nReserved = GetInt32(in + 4);
  header.nTotalLen = GetInt32(in + 8);
  header.nDataPriority = GetInt32(in + 12);
  header.nDataType = GetInt32(in + 16);
  header.nDataChannel = GetInt32(in + 20);
  header.nDataLen = GetInt32(in + 24);
  return header;
}

// A default-constructed header passes, because its check bytes default to the same two values.
bool HasValidCheckBytes(const TRANSFER_HEADER_Cpps& header) {
  return header.cCheckBytes[0] == kCheckByte0 && header.cCheckBytes[1] == kCheckByte1;
}

}  // namespace ulmo
