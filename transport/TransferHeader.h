#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ulmo {

// The 28-byte header in front of every packet on both links, in both directions. Little-endian on
// the wire; Encode/Decode go field by field so the host's layout never matters.
struct TRANSFER_HEADER_Cpps {
  std::uint8_t cCheckBytes[2] = {0xBC, 0xCE};
  std::int8_t cReserved[2] = {0, 0};
  std::int32_t nReserved = 0;
  std::int32_t nTotalLen = 0;
  std::int32_t nDataPriority = 0;
  std::int32_t nDataType = 0;
  std::int32_t nDataChannel = 0;
  std::int32_t nDataLen = 0;
};

static_assert(offsetof(TRANSFER_HEADER_Cpps, cCheckBytes) == 0);
static_assert(offsetof(TRANSFER_HEADER_Cpps, cReserved) == 2);
static_assert(offsetof(TRANSFER_HEADER_Cpps, nReserved) == 4);
static_assert(offsetof(TRANSFER_HEADER_Cpps, nTotalLen) == 8);
static_assert(offsetof(TRANSFER_HEADER_Cpps, nDataPriority) == 12);
static_assert(offsetof(TRANSFER_HEADER_Cpps, nDataType) == 16);
static_assert(offsetof(TRANSFER_HEADER_Cpps, nDataChannel) == 20);
static_assert(offsetof(TRANSFER_HEADER_Cpps, nDataLen) == 24);
static_assert(sizeof(TRANSFER_HEADER_Cpps) == 28);

inline constexpr std::size_t kTransferHeaderSize = 28;
inline constexpr std::uint8_t kCheckByte0 = 0xBC;
inline constexpr std::uint8_t kCheckByte1 = 0xCE;
// Largest payload accepted from the wire. A header can claim up to 2 GiB; nothing the headset sends
// legitimately comes near this, and trusting the field would let one header pin that much memory.
inline constexpr std::int64_t kMaxReceivedPayload = 64LL * 1024 * 1024;
// Largest payload SendData takes, so that 28 + length still fits the Int32 total.
inline constexpr std::int32_t kMaxSendPayload = 2147483619;

// The header SendData puts in front of a payload of the given length.
TRANSFER_HEADER_Cpps MakeTransferHeader(std::int32_t dataType, std::int32_t priority, std::int32_t channel,
                                        std::int32_t length);
// Writes the 28 wire bytes of a header.
void EncodeTransferHeader(const TRANSFER_HEADER_Cpps& header, std::uint8_t* out);
// Reads 28 wire bytes; nothing is checked here.
TRANSFER_HEADER_Cpps DecodeTransferHeader(const std::uint8_t* in);
bool HasValidCheckBytes(const TRANSFER_HEADER_Cpps& header);

}  // namespace ulmo
