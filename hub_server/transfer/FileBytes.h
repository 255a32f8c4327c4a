#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ulmo {

// The whole content of a regular file; none, with the reason, for anything else (a folder, a
// device) or when it cannot be read. Never throws.
std::optional<std::vector<std::uint8_t>> ReadRegularFile(const std::filesystem::path& path, std::string& error);

}  // namespace ulmo
