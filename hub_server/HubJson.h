#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ulmo {

// Hub JSON keeps the members in the order they were written or received, so the compact texts
// come out member for member as the protocol lists them.
using HubJson = nlohmann::ordered_json;

// The bytes as UTF-8 text; every invalid sequence becomes U+FFFD, so nothing downstream (the parser,
// the writer, a log line) ever sees broken UTF-8.
std::string DecodeUtf8Lossy(const std::uint8_t* data, std::size_t length);

// The outcome of parsing received bytes: the value, or the parser's description of what is wrong.
// The description never quotes the input (a malformed login could carry a key).
struct JsonParseResult {
  std::optional<HubJson> value;
  std::string error;
};
JsonParseResult ParseJsonBytes(const std::uint8_t* data, std::int32_t length);

// A top-level object gives itself; an array gives an empty object without a log line; anything
// else gives an empty object after the error "Parse client JSON to dictionary error ".
HubJson ParseJsonDictionary(const std::uint8_t* data, std::int32_t length);
// The same for bytes parsed already.
HubJson JsonDictionary(JsonParseResult parsed);
// The member's value when it is a JSON string.
std::optional<std::string> JsonString(const HubJson& dictionary, const std::string& key);
// The member's value when it is a number that converts exactly to a 64-bit signed integer.
std::optional<std::int64_t> JsonInt(const HubJson& dictionary, const std::string& key);
// A JSON number that converts exactly to a 64-bit signed integer (2.0 does, 2.5 and true do not).
std::optional<std::int64_t> ExactInt64(const HubJson& value);

// Hub JSON packets larger than this are refused before they are parsed: the hub channel carries large
// payloads only as file chunks after login, and a parsed tree (and its log line) costs many times
// its text.
inline constexpr std::int32_t kMaxHubJsonBytes = 64 * 1024;

// Compact and pretty-printed texts. Neither throws: text that is not valid UTF-8 is written with
// replacement characters.
std::string CompactJson(const HubJson& value);
std::string PrettyJson(const HubJson& value);

// At most maxBytes of the text, cut at a character boundary; for text from the headset that ends up
// in the settings or a log line.
std::string CapText(std::string_view text, std::size_t maxBytes);
// A received JSON value as a log line shows it: compact and capped, with "..." where it was cut.
std::string JsonForLog(const HubJson& value);
// The pretty-printed text cut at maxBytes. Both writers stop keeping text once the cap is reached,
// so a value that would print to many times its size never does.
std::string PrettyJsonForLog(const HubJson& value, std::size_t maxBytes);

}  // namespace ulmo
