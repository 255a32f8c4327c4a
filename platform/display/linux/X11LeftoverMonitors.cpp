/*
 * Cleans an X server of the RandR monitors an ended run left. RemoveLeftoverMonitors opens its own
 * connection to the display and deletes each active monitor whose name starts with the prefix. It
 * then measures the monitors that stay and sets the screen to that size, clamped between the
 * server's minimum and the current size. ClaimX11Display resolves the display name and takes the
 * instance lock first, and runs the cleanup only while it holds that lock. Each call opens and
 * closes its connection, so nothing is kept between calls.
 */
#include "platform/display/linux/X11LeftoverMonitors.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "foundation/log/Log.h"

namespace ulmo {
namespace {
constexpr const char* kTag = "Displays";

// Empty when the server gives no reply; an empty name cannot match the prefix, because an empty
// prefix is turned away before any lookup.
std::string AtomName(xcb_connection_t* c, xcb_atom_t atom) {
  auto* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
  if (!reply) return {};
  std::string name(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
  std::free(reply);
  return name;
}

// A monitor that stays: its right and bottom edges, whether it is tied to at least one output, and
// whether it spans the whole screen from the origin.
struct Kept {
  int right = 0, bottom = 0;
  bool outputBound = false, coversRoot = false;
};

std::string SizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }
}  // namespace

std::vector<std::string> RemoveLeftoverMonitors(const std::string& displayName, const std::string& namePrefix) {
  std::vector<std::string> removed;
  if (namePrefix.empty()) return removed;
  int screenNumber = 0;
  // xcb_connect hands back a connection object even when it fails, so the error path must still
  // disconnect it.
  xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return removed;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the root screen that the display name selects, for example screen 1 of ":0.1".
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return removed;
  }
  const xcb_screen_t screen = *it.data;
  // Announces RandR 1.5, the version that monitor requests belong to; the reply is only freed.
  std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));

  std::vector<Kept> kept;
  if (auto* reply = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen.root, 1), nullptr)) {
    for (auto m = xcb_randr_get_monitors_monitors_iterator(reply); m.rem; xcb_randr_monitor_info_next(&m)) {
      const std::string name = AtomName(c, m.data->name);
      // A prefix match on the atom's name: with prefix "VD", "VD-2" is deleted and "DP-1" is kept.
      if (name.compare(0, namePrefix.size(), namePrefix) == 0) {
        // Checked, so a monitor the server refused to delete is left out of the returned names.
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_randr_delete_monitor_checked(c, screen.root, m.data->name));
        if (!error) removed.push_back(name);
        std::free(error);
        // Deleted monitors must not count toward the size the screen is shrunk to.
        continue;
      }
      const xcb_randr_monitor_info_t& info = *m.data;
      // Edges are origin plus extent: x 1920 with width 1280 gives right 3200.
      kept.push_back({info.x + info.width, info.y + info.height, info.nOutput > 0,
                      info.x == 0 && info.y == 0 && info.width == screen.width_in_pixels &&
                          info.height == screen.height_in_pixels});
    }
    std::free(reply);
  }
  // With nothing removed, the screen is left as it is, even if it is larger than the monitors
  // need.
  if (removed.empty()) {
    xcb_disconnect(c);
    return removed;
  }

  // What the user's own monitors need. Where monitors were defined by hand, the server's monitor of
  // its one output covers the whole (grown) screen and says nothing about that.
  const bool handDefined = std::any_of(kept.begin(), kept.end(), [](const Kept& k) { return !k.outputBound; });
  int width = 0, height = 0;
  for (const Kept& k : kept) {
    // Skips the output's own monitor that covers the grown screen; otherwise it would hold the
    // screen at its grown size.
    if (handDefined && k.outputBound && k.coversRoot) continue;
    width = std::max(width, k.right);
    height = std::max(height, k.bottom);
  }
  // Never below the server's minimum screen size.
  if (auto* range = xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, screen.root), nullptr)) {
    width = std::max(width, int(range->min_width));
    height = std::max(height, int(range->min_height));
    std::free(range);
  }
  const int oldWidth = screen.width_in_pixels, oldHeight = screen.height_in_pixels;
  // Only ever shrinks: for example, kept edges of 3200x1080 on a current 1920x1080 screen stay at
  // 1920x1080.
  width = std::min(width, oldWidth);
  height = std::min(height, oldHeight);

  std::string line = "Removed virtual displays an earlier run left behind:";
  for (const auto& name : removed) line += " " + name;
  // With no monitor of the user's left to measure by, the screen keeps its size.
  if (kept.empty() || (width == oldWidth && height == oldHeight)) {
    WriteUlmoDeskLog(LogLevel::info, line, kTag);
  } else {
    // Keeps the screen's millimetres per pixel, falling back to 96 dpi when the width is zero;
    // 3840 px at 1016 mm and a new width of 1920 gives 508 mm.
    const double mmX = oldWidth ? double(screen.width_in_millimeters) / oldWidth : 25.4 / 96;
    const double mmY = oldHeight ? double(screen.height_in_millimeters) / oldHeight : 25.4 / 96;
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_randr_set_screen_size_checked(c, screen.root, static_cast<std::uint16_t>(width),
                                             static_cast<std::uint16_t>(height),
                                             static_cast<std::uint32_t>(width * mmX + 0.5),
                                             static_cast<std::uint32_t>(height * mmY + 0.5)));
    // A failed resize still reports the removal line, then logs the failure at error level.
    if (error) {
      WriteUlmoDeskLog(LogLevel::info, line, kTag);
      WriteUlmoDeskLog(LogLevel::error, "The X screen could not be shrunk back to " + SizeText(width, height), kTag);
    } else {
      WriteUlmoDeskLog(LogLevel::info,
                       line + "; the X screen is back to " + SizeText(width, height) + " from " +
                           SizeText(oldWidth, oldHeight), kTag);
    }
    std::free(error);
  }
  xcb_disconnect(c);
  return removed;
}

std::unique_ptr<DisplayInstanceLock> ClaimX11Display(const std::string& displayName,
                                                     const std::filesystem::path& lockFolder,
                                                     const std::string& namePrefix) {
  std::string display = displayName;
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    // With no display to name, neither a lock nor a cleanup is attempted.
    if (!env || !*env) return nullptr;
    display = env;
  }
  auto lock = DisplayInstanceLock::Acquire(display, lockFolder);
  if (!lock) {
    WriteUlmoDeskLog(LogLevel::info,
                     "Another instance serves X display " + display + "; its virtual displays are left to it", kTag);
    return nullptr;
  }
  // Runs while the lock is held; its list of names is not used here.
  RemoveLeftoverMonitors(display, namePrefix);
  return lock;
}

}  // namespace ulmo
