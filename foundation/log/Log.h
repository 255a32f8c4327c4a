#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulmo {

// Which log a message goes to (and, for a channel, which USB module class it uses).
enum class Submodules : std::uint8_t { None = 0, UlmoDesk = 1, UlmoHub = 2 };
std::optional<Submodules> SubmodulesFromRaw(int raw);

enum class LogLevel : int { error = 0, warning = 1, debug = 2, info = 3, verbose = 4 };

// Flag bits: desk levels use bits 0-4, hub levels the same shifted left by five.
namespace logflags {
inline constexpr std::uint32_t kDeskError = 1;
inline constexpr std::uint32_t kDeskWarning = 2;
inline constexpr std::uint32_t kDeskInfo = 4;
inline constexpr std::uint32_t kDeskDebug = 8;
inline constexpr std::uint32_t kDeskVerbose = 16;
inline constexpr std::uint32_t kHubShift = 5;
inline constexpr std::uint32_t kAllLevels = 0xFFFFFFFFu;
// Masks the two file loggers are added with, and the hub's current level mask.
inline constexpr std::uint32_t kDeskFileMask = 7;
inline constexpr std::uint32_t kHubFileMask = 224;
inline constexpr std::uint32_t kHubLevelMask = 224;
}  // namespace logflags

std::uint32_t DeskFlag(LogLevel level);
std::uint32_t HubFlag(LogLevel level);

void WriteUlmoDeskLog(LogLevel level, std::string_view logMessage, std::string_view logTag);
void WriteUlmoHubLog(LogLevel level, std::string_view logMessage, std::string_view logTag);
void WriteLog(Submodules submodule, LogLevel level, std::string_view logMessage, std::string_view logTag);

// Creates the desk and hub rolling file loggers below LogsFolder() and adds them to the router.
// Called once at start, before any service runs.
void SetupLogger();

// The body of a line: "[" tag " " thread "]:" message, or the message alone for an empty tag.
// Control characters inside the message and tag are escaped so outside text cannot forge lines;
// one trailing line feed is kept as the line's end.
std::string ComposeLogBody(std::string_view tag, long threadNumber, std::string_view message);

}  // namespace ulmo
