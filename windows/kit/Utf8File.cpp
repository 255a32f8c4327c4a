/*
 * Checks UTF-8 by hand and reads whole files as validated UTF-8 text. ReadUtf8File opens the file
 * in binary mode, reads all of it, then runs IsValidUtf8 over the result; opening, reading and
 * decoding each fail with their own message in the optional error text.
 */
#include "windows/kit/Utf8File.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ulmo {

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    unsigned min = 0;
    unsigned code = 0;
    // The lead byte sets the sequence length, the smallest code point that length may carry, and
    // the lead's payload bits. A stray continuation byte or a lead of 0xF8 or above fails. For
    // example, C0 80 decodes to 0, which is below 0x80, so it is refused as overlong.
    if ((c & 0xE0) == 0xC0) length = 2, min = 0x80, code = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, min = 0x800, code = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) length = 4, min = 0x10000, code = c & 0x07;
    else return false;
    if (i + length > bytes.size()) return false;
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> ReadUtf8File(const std::filesystem::path& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (error) *error = "The file \"" + path.string() + "\" couldn't be opened: " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    if (error) *error = "The file \"" + path.string() + "\" couldn't be read.";
    return std::nullopt;
  }
  std::string text = content.str();
  if (!IsValidUtf8(text)) {
    if (error) *error = "The file \"" + path.string() + "\" couldn't be opened because the text encoding isn't UTF-8.";
    return std::nullopt;
  }
  return text;
}

}  // namespace ulmo
