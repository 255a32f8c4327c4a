#include "platform/display/linux/X11Displays.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "foundation/log/Log.h"

namespace ulmo {
namespace {
constexpr const char* kTag = "Displays";

DisplayInfo VirtualInfo(const VirtualDisplayRegistry::Entry& e) {
  return DisplayInfo{e.id, e.bounds, false, true, e.descriptor.vendorID};
}
}  // namespace

X11Displays::X11Displays(const std::string& displayName) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    WriteUlmoDeskLog(LogLevel::error, "No X display: the display list is empty", kTag);
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    WriteUlmoDeskLog(LogLevel::error, "No X screen: the display list is empty", kTag);
    return;
  }
  m_connection = c;
  m_root = it.data->root;
}

X11Displays::~X11Displays() {
  if (m_connection) xcb_disconnect(m_connection);
}

X11Displays::Screen X11Displays::ScreenSize() {
  if (!m_connection) return {};
  auto* reply = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr);
  if (!reply) return {};
  Screen s{static_cast<double>(reply->width), static_cast<double>(reply->height)};
  std::free(reply);
  return s;
}

std::optional<std::vector<DisplayInfo>> X11Displays::Monitors() {
  if (!m_connection) return std::nullopt;
  auto* reply = xcb_randr_get_monitors_reply(m_connection, xcb_randr_get_monitors(m_connection, m_root, 1), nullptr);
  if (!reply) return std::nullopt;
  struct Monitor {
    DisplayInfo info;
    bool outputBound;
  };
  std::vector<Monitor> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    DisplayInfo info;
    info.id = m->name;
    info.bounds = DisplayRect{static_cast<double>(m->x), static_cast<double>(m->y), static_cast<double>(m->width),
                              static_cast<double>(m->height)};
    info.isMain = m->primary != 0;
    monitors.push_back({info, m->nOutput > 0});
  }
  std::free(reply);

  // Where monitors were defined by hand, the server's own monitor of its one output still covers
  // the whole screen and cannot be deleted: it is not a display of its own.
  const Screen screen = ScreenSize();
  const bool handDefined = std::any_of(monitors.begin(), monitors.end(), [](const Monitor& m) { return !m.outputBound; });
  std::vector<DisplayInfo> out;
  for (const auto& m : monitors) {
    const bool coversRoot = m.info.bounds.x == 0 && m.info.bounds.y == 0 && m.info.bounds.width == screen.width &&
                            m.info.bounds.height == screen.height;
    if (handDefined && m.outputBound && coversRoot) continue;
    out.push_back(m.info);
  }
  // The main display is the primary monitor, else the one at the origin, else the first.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const DisplayInfo& d) { return d.isMain; })) {
    auto origin = std::find_if(out.begin(), out.end(),
                               [](const DisplayInfo& d) { return d.bounds.x == 0 && d.bounds.y == 0; });
    (origin != out.end() ? *origin : out.front()).isMain = true;
  }
  return out;
}

std::optional<std::vector<DisplayInfo>> X11Displays::AllDisplays() {
  auto displays = Monitors();
  if (!displays) return std::nullopt;
  for (const auto& e : m_registry->Entries()) displays->push_back(VirtualInfo(e));
  return displays;
}

std::vector<DisplayInfo> X11Displays::ActiveDisplays() {
  auto physical = Monitors();
  if (!physical) return {};
  std::stable_sort(physical->begin(), physical->end(),
                   [](const DisplayInfo& a, const DisplayInfo& b) { return a.bounds.x < b.bounds.x; });
  for (const auto& e : m_registry->Entries()) physical->push_back(VirtualInfo(e));
  return *physical;
}

std::optional<DisplayInfo> X11Displays::FindDisplay(DisplayID id) {
  if (auto e = m_registry->Find(id)) return VirtualInfo(*e);
  auto displays = Monitors();
  if (!displays) return std::nullopt;
  for (const auto& d : *displays)
    if (d.id == id) return d;
  return std::nullopt;
}

DisplayID X11Displays::MainDisplayID() {
  auto displays = Monitors();
  if (!displays) return 0;
  for (const auto& d : *displays)
    if (d.isMain) return d.id;
  return 0;
}

DisplayRect X11Displays::Bounds(DisplayID id) {
  auto d = FindDisplay(id);
  return d ? d->bounds : DisplayRect{};
}

std::uint32_t X11Displays::VendorNumber(DisplayID id) {
  auto d = FindDisplay(id);
  return d ? d->vendor : 0;
}

DisplayError X11Displays::OnlineDisplayCount(std::uint32_t* count) {
  auto displays = AllDisplays();
  if (!displays) return kDisplayFailure;
  if (count) *count = static_cast<std::uint32_t>(displays->size());
  return kDisplaySuccess;
}

DisplayError X11Displays::OnlineDisplayIDs(std::vector<DisplayID>* ids) {
  auto displays = AllDisplays();
  if (!displays) return kDisplayFailure;
  if (ids) {
    ids->clear();
    for (const auto& d : *displays) ids->push_back(d.id);
  }
  return kDisplaySuccess;
}

// Every display of this server shows something, so the active list is the online list.
DisplayError X11Displays::ActiveDisplayCount(std::uint32_t* count) { return OnlineDisplayCount(count); }
DisplayError X11Displays::ActiveDisplayIDs(std::vector<DisplayID>* ids) { return OnlineDisplayIDs(ids); }

std::shared_ptr<VirtualDisplay> X11Displays::CreateVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
  auto physical = Monitors();
  if (!physical) return nullptr;
  double rightEdge = 0;
  for (const auto& d : *physical) rightEdge = std::max(rightEdge, d.bounds.x + d.bounds.width);
  const Screen screen = ScreenSize();
  return m_registry->Create(descriptor, rightEdge, screen.width, screen.height);
}

void X11Displays::ApplyMirrorConfiguration(const std::vector<MirrorChange>& changes) {
  // An X server shows each monitor's own part of one screen; one monitor cannot be made to show
  // another's part in a way that is undone when the headset leaves, so mirroring is only recorded.
  bool mirrors = std::any_of(changes.begin(), changes.end(), [](const MirrorChange& c) { return c.master != 0; });
  if (mirrors && !m_mirrorLogged.exchange(true)) {
    WriteUlmoDeskLog(LogLevel::warning, "Display mirroring is recorded but not shown on this display server", kTag);
  }
  m_registry->ApplyMirrors(changes);
}

std::optional<DisplayID> X11Displays::MirrorMaster(DisplayID display) { return m_registry->MirrorMaster(display); }

}  // namespace ulmo
