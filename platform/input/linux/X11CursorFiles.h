#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/input/InputPlatform.h"

namespace ulmo {

// The picture the display's cursor theme, at the display's cursor size, gives the standard cursor
// (what a program gets that sets that cursor by its usual name).
std::optional<CursorImage> LoadThemeCursorImage(const std::string& displayName, StandardCursor cursor);
// A PNG file as premultiplied ARGB, hot spot at the top-left corner.
std::optional<CursorImage> LoadPngCursorImage(const std::filesystem::path& file);

}  // namespace ulmo
