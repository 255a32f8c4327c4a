#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ulmo::capture {

// Data types of the capture module's messages.
inline constexpr std::int32_t kCaptureCommandType = 100;
inline constexpr std::int32_t kFrameRecordType = 201;
inline constexpr std::int32_t EVENT_IDD_CREATE_MONITOR = 302;
inline constexpr std::int32_t EVENT_IDD_GET_MONITOR_INFO = 307;
inline constexpr std::int32_t kCursorPositionType = 400;
inline constexpr std::int32_t kCaptureReplyType = 1101;
inline constexpr std::int32_t kCreateMonitorReplyType = 1304;
inline constexpr std::int32_t kMonitorInfoType = 1305;

// Reply codes and statuses.
inline constexpr std::int32_t kMonitorListReplyCode = 2002;
inline constexpr std::int32_t kReply1006Code = 2003;
inline constexpr std::int32_t kCaptureHandleListReplyCode = 2005;
inline constexpr std::int32_t kCreateCaptureReplyCode = 3008;
inline constexpr std::int32_t kCaptureCreated = 300;
inline constexpr std::int32_t kCaptureExists = 306;
inline constexpr std::int32_t kMonitorCreated = 0;
inline constexpr std::int32_t kMonitorNotCreated = 1003;

// `MonitorListReply`, 1048 bytes: an entry at list position `position`, or the terminator.
std::vector<std::uint8_t> MonitorListReply(std::uint64_t displayID, int position);
std::vector<std::uint8_t> MonitorListTerminator();
// The 4168-byte answer to 1006.
std::vector<std::uint8_t> Reply1006();
// `CaptureHandleListReply`, 16 bytes.
std::array<std::uint8_t, 16> CaptureHandleListReply(std::uint64_t value);
// `CreateCaptureReply`, 24 bytes.
std::array<std::uint8_t, 24> CreateCaptureReply(std::int32_t status, std::uint64_t displayID, std::uint64_t handle);
// `CreateMonitorReply`, 24 bytes.
std::array<std::uint8_t, 24> CreateMonitorReply(std::int32_t result, std::uint64_t displayID, std::int32_t type,
                                                std::int32_t fps);
// `MonitorInfoRecord`, 72 bytes: an entry at position `position`, or the terminator.
std::array<std::uint8_t, 72> MonitorInfoRecord(int position, std::uint64_t displayID, std::int32_t width,
                                               std::int32_t height);
std::array<std::uint8_t, 72> MonitorInfoTerminator();
// The in-process cursor-position record of type 400, 24 bytes.
std::array<std::uint8_t, 24> CursorPositionRecord(std::uint64_t displayID, float x, float y);

}  // namespace ulmo::capture
