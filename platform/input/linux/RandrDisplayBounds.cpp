#include "platform/input/linux/RandrDisplayBounds.h"

#include <xcb/randr.h>

#include <cstdlib>

namespace ulmo {

std::shared_ptr<RandrDisplayBounds> RandrDisplayBounds::Open(const std::string& displayName) {
  xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  return std::shared_ptr<RandrDisplayBounds>(new RandrDisplayBounds(connection));
}

RandrDisplayBounds::RandrDisplayBounds(xcb_connection_t* connection) : m_connection(connection) {
  m_root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  // Monitors came with RandR 1.5; the server answers a client by the version it announced.
  std::free(xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
}

RandrDisplayBounds::~RandrDisplayBounds() { xcb_disconnect(m_connection); }

std::vector<RandrDisplayBounds::Monitor> RandrDisplayBounds::Monitors() {
  std::lock_guard lock(m_mutex);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
  std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> reply(
      xcb_randr_get_monitors_reply(m_connection, xcb_randr_get_monitors(m_connection, m_root, 1), nullptr),
      &std::free);
  std::vector<Monitor> all;
  std::vector<bool> coversRootWithOutputs;
  if (!reply) return all;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    all.push_back({info->name, {double(info->x), double(info->y), double(info->width), double(info->height)},
                   info->primary != 0});
    coversRootWithOutputs.push_back(info->nOutput > 0 && info->x == 0 && info->y == 0 &&
                                    info->width == screen->width_in_pixels &&
                                    info->height == screen->height_in_pixels);
  }
  if (all.size() < 2) return all;
  std::vector<Monitor> kept;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!coversRootWithOutputs[i]) kept.push_back(all[i]);
  return kept;
}

std::optional<DisplayArea> RandrDisplayBounds::Bounds(std::uint32_t displayId) {
  for (const auto& monitor : Monitors())
    if (monitor.id == displayId) return monitor.rect;
  return std::nullopt;
}

std::optional<std::uint32_t> RandrDisplayBounds::MainDisplayId() {
  auto monitors = Monitors();
  for (const auto& monitor : monitors)
    if (monitor.primary) return monitor.id;
  for (const auto& monitor : monitors)
    if (monitor.rect.x == 0 && monitor.rect.y == 0) return monitor.id;
  if (!monitors.empty()) return monitors.front().id;
  return std::nullopt;
}

}  // namespace ulmo
