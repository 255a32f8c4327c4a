#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ulmo {

inline constexpr const char* kDefaultServerName = "ULMO Hub Mac";
// Longest server name (in bytes, before escaping) that a reply carries.
inline constexpr std::size_t kMaxReplyServerNameBytes = 255;
// Longest datagram text (in bytes) that a log line carries.
inline constexpr std::size_t kMaxLoggedDatagramBytes = 256;

// Valid UTF-8 of at most maxBytes: invalid sequences become U+FFFD and a cut never splits a character.
std::string SanitizeUtf8(std::string_view text, std::size_t maxBytes);
// The text as the inside of a JSON string: quotes, backslashes and control characters escaped.
std::string EscapeJsonString(std::string_view text);
// The discovery reply: { "ServerName" :"<name>","TCP" : <port> }. The layout is what headsets parse,
// so it stays byte for byte; only the name is made safe (capped, valid UTF-8, escaped).
std::string BuildDiscoveryReply(std::string_view serverName, std::string_view responsePort);
// A received datagram as a log line may show it: valid UTF-8, cut, with "..." when it was longer.
// Control characters are escaped by the log line itself.
std::string DatagramLogText(const std::uint8_t* data, std::size_t length);

}  // namespace ulmo
