#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ulmo {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// The whole file as UTF-8 text; none with `error` set when it cannot be read or is not UTF-8.
std::optional<std::string> ReadUtf8File(const std::filesystem::path& path, std::string* error = nullptr);

}  // namespace ulmo
