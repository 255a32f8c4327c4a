/*
 * Checks the fixed little-endian byte layout of the transfer header, in both directions, and the
 * mapping between raw connection-type numbers and ConnectionTypes. The encode cases pin every
 * byte, the decode case pushes each field to an extreme, and the enum case covers the valid values
 * along with gaps and out-of-range values.
 */
#include <gtest/gtest.h>

#include <vector>

#include "transport/PacketChannel.h"
#include "transport/TransferHeader.h"

namespace ulmo {
namespace {

// Sizes the buffer to exactly kTransferHeaderSize, so the comparison catches any byte the encoder
// adds or leaves out.
std::vector<std::uint8_t> Encode(const TRANSFER_HEADER_Cpps& header) {
  std::vector<std::uint8_t> bytes(kTransferHeaderSize);
  EncodeTransferHeader(header, bytes.data());
  return bytes;
}

TEST(TransferHeader, WireBytesForEmptyAndHundredBytePayloads) {
  // Layout: check bytes 0xBC 0xCE, six zero bytes, then 32-bit total, priority, type, channel and
  // payload length. Total counts the 28-byte header plus payload, so 0 gives 28.
  EXPECT_EQ(Encode(MakeTransferHeader(5, 0, 1, 0)),
            (std::vector<std::uint8_t>{0xBC, 0xCE, 0, 0, 0, 0, 0, 0,     //
                                       28, 0, 0, 0, 0, 0, 0, 0,          // total, priority
                                       5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // A 100-byte payload gives total 128. Type 0x01020304 shows the byte order as 04 03 02 01, and
  // -1 and -2 appear in two's complement.
  EXPECT_EQ(Encode(MakeTransferHeader(0x01020304, -1, -2, 100)),
            (std::vector<std::uint8_t>{0xBC, 0xCE, 0, 0, 0, 0, 0, 0,                  //
                                       128, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,          // total, priority
                                       4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 100, 0, 0, 0}));
}

TEST(TransferHeader, DecodeReadsEveryFieldLittleEndian) {
  // 2147483619 plus the 28-byte header is 2147483647, so this is the largest payload length whose
  // total still fits the signed field.
  TRANSFER_HEADER_Cpps header = MakeTransferHeader(-1, 7, 0x7FFFFFFF, 2147483619);
  header.cReserved[0] = -3;
  header.nReserved = -5;
  auto bytes = Encode(header);
  TRANSFER_HEADER_Cpps back = DecodeTransferHeader(bytes.data());
  EXPECT_TRUE(HasValidCheckBytes(back));
  EXPECT_EQ(back.cReserved[0], -3);
  EXPECT_EQ(back.nReserved, -5);
  EXPECT_EQ(back.nTotalLen, 2147483647);
  EXPECT_EQ(back.nDataPriority, 7);
  EXPECT_EQ(back.nDataType, -1);
  EXPECT_EQ(back.nDataChannel, 0x7FFFFFFF);
  EXPECT_EQ(back.nDataLen, 2147483619);

  // Changing the second check byte from 0xCE to 0xCF must make the decoded header fail its check.
  bytes[1] = 0xCF;
  EXPECT_FALSE(HasValidCheckBytes(DecodeTransferHeader(bytes.data())));
}

TEST(ConnectionTypes, RawValuesAndNames) {
  struct Row {
    int raw;
    std::optional<ConnectionTypes> type;
    const char* name;
  };
  // Only 0, 2 and 4 are types. The values between them, one past the last and a negative value all
  // map to nullopt.
  const Row rows[] = {{0, ConnectionTypes::NONE, "NONE"}, {2, ConnectionTypes::TCP, "TCP"},
                      {4, ConnectionTypes::USB, "USB"},   {1, std::nullopt, nullptr},
                      {3, std::nullopt, nullptr},         {5, std::nullopt, nullptr},
                      {-2, std::nullopt, nullptr}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(ConnectionTypesFromRaw(row.raw), row.type);
    if (row.type) {
      EXPECT_STREQ(ConnectionTypeName(*row.type), row.name);
      EXPECT_EQ(static_cast<int>(*row.type), row.raw);
    }
  }
}

}  // namespace
}  // namespace ulmo
