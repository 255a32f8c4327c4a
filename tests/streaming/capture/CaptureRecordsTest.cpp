/*
 * Byte-exact checks of the capture reply and record builders, with both sides compared as
 * lowercase hex. Expected strings are built from one literal per field, so a mismatch can be
 * traced to its field. Hex writes two digits per byte in order, Zeros gives the hex for n zero
 * bytes, and Text gives the hex of a string's characters with no terminator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streaming/capture/CaptureRecords.h"

namespace ulmo::capture {
namespace {

template <typename Bytes>
std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // The high nibble comes first, so a byte of 60 becomes "3c".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
// Each byte takes two hex characters, so Zeros(4) is "00000000".
std::string Zeros(std::size_t bytes) { return std::string(bytes * 2, '0'); }
std::string Text(const std::string& s) { return Hex(std::vector<std::uint8_t>(s.begin(), s.end())); }

TEST(CaptureRecordsTest, SmallRepliesAreByteExact) {
  struct Case {
    const char* name;
    std::string actual, expected;
  } cases[] = {
      {"capture created", Hex(CreateCaptureReply(300, 0x20000001, 7)),
       "c00b0000" "2c010000" "0100002000000000" "0700000000000000"},
      {"capture exists", Hex(CreateCaptureReply(306, 0xFFFFFFFF, 3)),
       "c00b0000" "32010000" "ffffffff00000000" "0300000000000000"},
      {"handle list 12345", Hex(CaptureHandleListReply(12345)), "d5070000" "00000000" "3930000000000000"},
      {"handle list 0", Hex(CaptureHandleListReply(0)), "d5070000" "00000000" "0000000000000000"},
      {"monitor created", Hex(CreateMonitorReply(0, 0x20000001, 2, 60)),
       "00000000" "00000000" "0100002000000000" "02000000" "3c000000"},
      {"monitor not created", Hex(CreateMonitorReply(1003, 0, 9, -1)),
       "eb030000" "00000000" "0000000000000000" "09000000" "ffffffff"},
      {"cursor position", Hex(CursorPositionRecord(5, 0.25f, 0.75f)),
       "0500000000000000" "0000803e" "0000403f" "00000000" "00000000"},
      {"monitor info", Hex(MonitorInfoRecord(1, 0x20000002, 3840, 1080)),
       Text("ZYL_Display1") + Zeros(20) + "0200002000000000" + "01" + Zeros(3) + Zeros(12) + "000f0000" + "38040000" +
           Zeros(8)},
      {"monitor info terminator", Hex(MonitorInfoTerminator()), Zeros(40) + "01" + Zeros(31)},
  };
  // The case name is printed with any mismatch to show which builder differed.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(CaptureRecordsTest, MonitorListAndLongReplyAreByteExact) {
  auto entry = MonitorListReply(0x20000001, 2);
  ASSERT_EQ(entry.size(), 1048u);
  const std::string name = Text("ZYL_VirtualDisplay2");
  // name.size() / 2 converts hex characters back to bytes. A 19-character name is 38 hex
  // characters, so 1005 zero bytes pad the name field out to 1024.
  EXPECT_EQ(Hex(entry), "d2070000" "00000000" "0100002000000000" "01000000" + name +
                            Zeros(1024 - name.size() / 2) + Zeros(4));

  auto terminator = MonitorListTerminator();
  ASSERT_EQ(terminator.size(), 1048u);
  // Apart from its first 4 bytes, the terminator is all zero across its 1048 bytes.
  EXPECT_EQ(Hex(terminator), "d2070000" + Zeros(1044));

  auto reply = Reply1006();
  ASSERT_EQ(reply.size(), 4168u);
  // 4 bytes of id plus 4164 zero bytes make up the 4168-byte reply.
  EXPECT_EQ(Hex(reply), "d3070000" + Zeros(4164));
}

}  // namespace
}  // namespace ulmo::capture
