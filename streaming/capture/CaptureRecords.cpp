/*
 * Builds the fixed-size byte records of the capture module's replies, monitor lists, monitor info
 * and cursor positions. Each builder starts from an all-zero buffer and writes only its fields, at
 * fixed byte offsets, through the wire helpers, so every byte it does not write stays zero. Names
 * go into fixed-width fields and are cut to the field's width.
 */
#include "streaming/capture/CaptureRecords.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "desk_protocol/WireBytes.h"

namespace ulmo::capture {
namespace {
// Copies at most `width` bytes and writes no terminator; a shorter name relies on the zeroed
// buffer for its trailing zeros, and a name of exactly `width` bytes fills the field with none.
void WriteName(std::uint8_t* field, std::size_t width, const std::string& name) {
  std::memcpy(field, name.data(), std::min(name.size(), width));
}
}  // namespace

std::vector<std::uint8_t> MonitorListReply(std::uint64_t displayID, int position) {
  std::vector<std::uint8_t> out(1048, 0);
  wire::WriteInt32(&out[0], kMonitorListReplyCode);
  wire::WriteUInt64(&out[8], displayID);
  wire::WriteInt32(&out[16], 1);
  // For position 3 the name is "ZYL_VirtualDisplay3", 19 bytes in the 1024-byte field at offsets
  // 20 to 1043; the last 4 bytes of the record stay zero.
  WriteName(&out[20], 1024, "ZYL_VirtualDisplay" + std::to_string(position));
  return out;
}

// Differs from an entry only in leaving the display ID, the int at offset 16 and the name zero.
std::vector<std::uint8_t> MonitorListTerminator() {
  std::vector<std::uint8_t> out(1048, 0);
  wire::WriteInt32(&out[0], kMonitorListReplyCode);
  return out;
}

std::vector<std::uint8_t> Reply1006() {
  std::vector<std::uint8_t> out(4168, 0);
  wire::WriteInt32(&out[0], kReply1006Code);
  return out;
}

std::array<std::uint8_t, 16> CaptureHandleListReply(std::uint64_t value) {
  std::array<std::uint8_t, 16> out{};
  wire::WriteInt32(&out[0], kCaptureHandleListReplyCode);
  wire::WriteUInt64(&out[8], value);
  return out;
}

std::array<std::uint8_t, 24> CreateCaptureReply(std::int32_t status, std::uint64_t displayID, std::uint64_t handle) {
  std::array<std::uint8_t, 24> out{};
  wire::WriteInt32(&out[0], kCreateCaptureReplyCode);
  wire::WriteInt32(&out[4], status);
  wire::WriteUInt64(&out[8], displayID);
  wire::WriteUInt64(&out[16], handle);
  return out;
}

std::array<std::uint8_t, 24> CreateMonitorReply(std::int32_t result, std::uint64_t displayID, std::int32_t type,
                                                std::int32_t fps) {
  std::array<std::uint8_t, 24> out{};
  // Unlike the other replies, offset 0 holds the caller's result rather than a reply code, and
  // offsets 4 to 7 stay zero.
  wire::WriteInt32(&out[0], result);
  wire::WriteUInt64(&out[8], displayID);
  wire::WriteInt32(&out[16], type);
  wire::WriteInt32(&out[20], fps);
  return out;
}

std::array<std::uint8_t, 72> MonitorInfoRecord(int position, std::uint64_t displayID, std::int32_t width,
                                               std::int32_t height) {
  std::array<std::uint8_t, 72> out{};
  // The name field is 32 bytes; "ZYL_Display12" takes 13 of them.
  WriteName(&out[0], 32, "ZYL_Display" + std::to_string(position));
  wire::WriteUInt64(&out[32], displayID);
  out[40] = 1;
  wire::WriteInt32(&out[56], width);
  wire::WriteInt32(&out[60], height);
  return out;
}

std::array<std::uint8_t, 72> MonitorInfoTerminator() {
  std::array<std::uint8_t, 72> out{};
  out[40] = 1;
  return out;
}

std::array<std::uint8_t, 24> CursorPositionRecord(std::uint64_t displayID, float x, float y) {
  std::array<std::uint8_t, 24> out{};
  wire::WriteUInt64(&out[0], displayID);
  // bit_cast carries the float's exact bit pattern into the int field, so no rounding happens;
  // offsets 16 to 23 stay zero.
  wire::WriteInt32(&out[8], std::bit_cast<std::int32_t>(x));
  wire::WriteInt32(&out[12], std::bit_cast<std::int32_t>(y));
  return out;
}

}  // namespace ulmo::capture
