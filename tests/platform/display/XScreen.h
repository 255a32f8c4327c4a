/*
 * Gives tests their own xcb connection to the default X display, used to read the root window's
 * size, resize it through RandR and list RandR monitors by name. Static helpers run the xrandr
 * command to add or delete monitors as an outside program would. Each reply is freed right after
 * use.
 */
#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <string>

#include "platform/display/DisplayList.h"

namespace ulmo::testing {

// The test server as another client sees it (xrandr, a desktop's own tools).
class XScreen {
 public:
  struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
  };
  // A null display name makes xcb use DISPLAY; on a failed connection m_root stays 0.
  XScreen() : m_c(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(m_c)) return;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    // RandR 1.5 is negotiated first because monitor requests belong to that version; the reply is
    // not read.
    std::free(xcb_randr_query_version_reply(m_c, xcb_randr_query_version(m_c, 1, 5), nullptr));
  }
  ~XScreen() { xcb_disconnect(m_c); }

  Size Current() {
    auto* r = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, m_root), nullptr);
    Size s = r ? Size{r->width, r->height} : Size{};
    std::free(r);
    return s;
  }
  bool Resize(Size s) {
    // The checked request makes xcb_request_check wait for the server, so the result tells whether
    // the resize was accepted.
    auto* error = xcb_request_check(
        m_c, xcb_randr_set_screen_size_checked(m_c, m_root, static_cast<std::uint16_t>(s.width),
                                               static_cast<std::uint16_t>(s.height),
                                               static_cast<std::uint32_t>(s.width * 254 / 960),
                                               static_cast<std::uint32_t>(s.height * 254 / 960)));
    std::free(error);
    return error == nullptr;
  }
  // Defines (or deletes) a monitor as another program would, through xrandr.
  static bool SetMonitor(const std::string& name, const DisplayRect& r) {
    const auto n = [](double v) { return std::to_string(static_cast<int>(v)); };
    // The name is single-quoted for the shell and "none" attaches no output; true only when xrandr
    // exits with 0.
    return std::system(("xrandr --setmonitor '" + name + "' " + n(r.width) + "/508x" + n(r.height) + "/286+" + n(r.x) +
                        "+" + n(r.y) + " none >/dev/null 2>&1").c_str()) == 0;
  }
  static void DeleteMonitor(const std::string& name) {
    std::system(("xrandr --delmonitor '" + name + "' >/dev/null 2>&1").c_str());
  }
  // Monitor name -> its rectangle, as `xrandr --listmonitors` lists them.
  std::map<std::string, DisplayRect> Monitors() {
    std::map<std::string, DisplayRect> out;
    // The 1 asks for active monitors only.
    auto* r = xcb_randr_get_monitors_reply(m_c, xcb_randr_get_monitors(m_c, m_root, 1), nullptr);
    if (!r) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
      // Each name is an atom needing its own round trip; a monitor whose name cannot be read is
      // skipped.
      auto* name = xcb_get_atom_name_reply(m_c, xcb_get_atom_name(m_c, it.data->name), nullptr);
      if (!name) continue;
      out[std::string(xcb_get_atom_name_name(name), static_cast<std::size_t>(xcb_get_atom_name_name_length(name)))] =
          DisplayRect{double(it.data->x), double(it.data->y), double(it.data->width), double(it.data->height)};
      std::free(name);
    }
    std::free(r);
    return out;
  }

 private:
  xcb_connection_t* m_c;
  xcb_window_t m_root = 0;
};

}  // namespace ulmo::testing
