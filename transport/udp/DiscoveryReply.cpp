/*
 * Makes outside text fit for a JSON reply and a log line. SanitizeUtf8 walks the input one UTF-8
 * sequence at a time, replaces what is malformed and stops before a piece would pass the byte cap.
 * BuildDiscoveryReply caps, sanitizes and escapes the name before splicing it into a fixed layout.
 */
#include "transport/udp/DiscoveryReply.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ulmo {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of text, 0 when it is malformed.
std::size_t SequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  // Bounds for the second byte, narrowed for the leads E0, ED, F0 and F4 so that overlong forms,
  // surrogates and values past U+10FFFF are refused.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;        // overlong
    if (lead == 0xED) high = 0x9F;       // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;        // overlong
    if (lead == 0xF4) high = 0x8F;       // beyond U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string SanitizeUtf8(std::string_view text, std::size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  while (!text.empty()) {
    std::size_t length = SequenceLength(text);
    std::string_view piece = length ? text.substr(0, length) : kReplacement;
    // Stopping here instead of skipping means a character that does not fit ends the output, so no
    // partial character is ever written.
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
    // A malformed lead consumes one byte only, so the next byte is tried as a new lead: C3
    // followed by 41 gives the replacement and then "A".
    text.remove_prefix(length ? length : 1);
  }
  return out;
}

std::string EscapeJsonString(std::string_view text) {
  // The replace handler turns any invalid UTF-8 into replacement characters instead of throwing;
  // the quotes that dump puts around the string are stripped below.
  std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string BuildDiscoveryReply(std::string_view serverName, std::string_view responsePort) {
  std::string reply = "{ \"ServerName\" :\"";
  reply += EscapeJsonString(SanitizeUtf8(serverName, kMaxReplyServerNameBytes));
  reply += "\",\"TCP\" : ";
  reply += responsePort;
  reply += " }";
  return reply;
}

std::string DatagramLogText(const std::uint8_t* data, std::size_t length) {
  std::string_view raw(reinterpret_cast<const char*>(data), length);
  // Sanitizing without a cap first lets the length test see the cleaned size; the second pass then
  // cuts on a character boundary.
  std::string whole = SanitizeUtf8(raw, static_cast<std::size_t>(-1));
  if (whole.size() <= kMaxLoggedDatagramBytes) return whole;
  return SanitizeUtf8(whole, kMaxLoggedDatagramBytes) + "...";
}

}  // namespace ulmo
