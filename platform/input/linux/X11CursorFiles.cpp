#include "platform/input/linux/X11CursorFiles.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <png.h>

#include <vector>
#include <mutex>

namespace ulmo {

namespace {

// The names programs ask the theme for, most common first.
std::vector<const char*> ThemeNames(StandardCursor cursor) {
  switch (cursor) {
    case StandardCursor::Arrow: return {"left_ptr", "default", "arrow"};
    case StandardCursor::PointingHand: return {"hand2", "pointer", "pointing_hand"};
    case StandardCursor::IBeam: return {"xterm", "text", "ibeam"};
    case StandardCursor::ResizeLeft: return {"left_side", "w-resize"};
    case StandardCursor::ResizeRight: return {"right_side", "e-resize"};
    case StandardCursor::ResizeUp: return {"top_side", "n-resize"};
    case StandardCursor::ResizeDown: return {"bottom_side", "s-resize"};
    case StandardCursor::ResizeLeftRight: return {"sb_h_double_arrow", "ew-resize", "col-resize"};
    case StandardCursor::ResizeUpDown: return {"sb_v_double_arrow", "ns-resize", "row-resize"};
  }
  return {};
}

std::uint32_t Premultiply(std::uint32_t argb) {
  std::uint32_t a = argb >> 24;
  auto scale = [a](std::uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (scale((argb >> 16) & 0xff) << 16) | (scale((argb >> 8) & 0xff) << 8) | scale(argb & 0xff);
}

}  // namespace

std::optional<CursorImage> LoadThemeCursorImage(const std::string& displayName, StandardCursor cursor) {
  // The theme and size are the display's settings (resources, environment), read the way every
  // Xcursor program reads them.
  // Xlib is used from several threads of this process (cursor loading, tests' clients).
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) return std::nullopt;
  const char* theme = XcursorGetTheme(display);
  int size = XcursorGetDefaultSize(display);
  std::optional<CursorImage> result;
  for (const char* name : ThemeNames(cursor)) {
    XcursorImage* image = XcursorLibraryLoadImage(name, theme, size);
    if (image == nullptr) continue;
    CursorImage out;
    out.width = image->width;
    out.height = image->height;
    out.xhot = image->xhot;
    out.yhot = image->yhot;
    out.argb.assign(image->pixels, image->pixels + static_cast<std::size_t>(image->width) * image->height);
    XcursorImageDestroy(image);
    result = std::move(out);
    break;
  }
  XCloseDisplay(display);
  return result;
}

std::optional<CursorImage> LoadPngCursorImage(const std::filesystem::path& file) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, file.c_str())) return std::nullopt;
  // BGRA bytes in memory are one little-endian ARGB value per pixel.
  png.format = PNG_FORMAT_BGRA;
  CursorImage image;
  image.width = png.width;
  image.height = png.height;
  image.argb.resize(static_cast<std::size_t>(png.width) * png.height);
  if (!png_image_finish_read(&png, nullptr, image.argb.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  for (auto& pixel : image.argb) pixel = Premultiply(pixel);
  return image;
}

}  // namespace ulmo
