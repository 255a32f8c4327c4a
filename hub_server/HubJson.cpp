#include "hub_server/HubJson.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>

#include "foundation/log/Log.h"

namespace ulmo {

namespace {

// Received JSON nested deeper than this is refused before parsing: writing it back into a log line
// recurses once per level.
constexpr int kMaxJsonDepth = 64;
constexpr std::size_t kMaxLoggedJson = 2048;

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t ValidSequenceLength(const std::uint8_t* p, std::size_t left) {
  std::uint8_t c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool NestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Keeps the first `limit` bytes written to it and drops the rest.
class CappedSink final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  CappedSink(std::string& out, std::size_t limit) : m_out(out), m_limit(limit) {}
  void write_character(char c) override {
    if (m_out.size() < m_limit) m_out.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    if (m_out.size() < m_limit) m_out.append(s, std::min(length, m_limit - m_out.size()));
  }

 private:
  std::string& m_out;
  std::size_t m_limit;
};

// The text of the value cut at maxBytes (at a character boundary); `cut` tells whether it was.
std::string DumpCapped(const HubJson& value, bool pretty, std::size_t maxBytes, bool& cut) {
  std::string out;
  // One byte more than kept tells a text of exactly maxBytes from a longer one.
  auto sink = std::make_shared<CappedSink>(out, maxBytes + 1);
  nlohmann::detail::serializer<HubJson> writer(sink, ' ', nlohmann::json::error_handler_t::replace);
  writer.dump(value, pretty, false, pretty ? 2 : 0);
  cut = out.size() > maxBytes;
  return cut ? CapText(out, maxBytes) : out;
}

}  // namespace

std::string DecodeUtf8Lossy(const std::uint8_t* data, std::size_t length) {
  std::string out;
  if (!data) return out;
  out.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    std::size_t n = ValidSequenceLength(data + i, length - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  return out;
}

JsonParseResult ParseJsonBytes(const std::uint8_t* data, std::int32_t length) {
  JsonParseResult result;
  std::string text = DecodeUtf8Lossy(data, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (NestedTooDeep(text)) {
    result.error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return result;
  }
  try {
    result.value = HubJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // The parser quotes the token it stopped at; that token is the peer's text.
    if (auto cut = what.find("; last read"); cut != std::string::npos) what.erase(cut);
    result.error = what;
  }
  return result;
}

HubJson ParseJsonDictionary(const std::uint8_t* data, std::int32_t length) {
  return JsonDictionary(ParseJsonBytes(data, length));
}

HubJson JsonDictionary(JsonParseResult parsed) {
  if (parsed.value && parsed.value->is_object()) return std::move(*parsed.value);
  if (parsed.value && parsed.value->is_array()) return HubJson::object();
  if (parsed.value) parsed.error = "the top level is neither an object nor an array";
  WriteUlmoHubLog(LogLevel::error, "Parse client JSON to dictionary error " + parsed.error, "");
  return HubJson::object();
}

std::optional<std::int64_t> ExactInt64(const HubJson& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 itself is out of range; every double below it with no fraction fits.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> JsonString(const HubJson& dictionary, const std::string& key) {
  if (!dictionary.is_object()) return std::nullopt;
  auto it = dictionary.find(key);
  if (it == dictionary.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> JsonInt(const HubJson& dictionary, const std::string& key) {
  if (!dictionary.is_object()) return std::nullopt;
  auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  return ExactInt64(*it);
}

std::string CompactJson(const HubJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PrettyJson(const HubJson& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CapText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = maxBytes;
  // Step back over continuation bytes so no character is cut in half.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string JsonForLog(const HubJson& value) {
  bool cut = false;
  std::string text = DumpCapped(value, false, kMaxLoggedJson, cut);
  return cut ? text + "..." : text;
}

std::string PrettyJsonForLog(const HubJson& value, std::size_t maxBytes) {
  bool cut = false;
  return DumpCapped(value, true, maxBytes, cut);
}

}  // namespace ulmo
