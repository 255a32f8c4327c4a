#include "platform/display/linux/X11Displays.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/log/Log.h"

namespace ulmo {
namespace {
constexpr const char* kTag = "Displays";

DisplayInfo VirtualInfo(const VirtualDisplayRegistry::Entry& e) {
  return DisplayInfo{e.id, e.bounds, false, true, e.descriptor.vendorID};
}

struct Size {
  std::int32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

std::string SizeText(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// Sent and waited for: true when the server did it.
bool Done(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return error == nullptr;
}
}  // namespace

// The connection and what this process changed on the server: the monitors of its virtual
// displays and the growth of the screen.
class X11Displays::Server {
 public:
  struct Monitor {
    DisplayInfo info;
    bool outputBound = false;
  };

  Server(xcb_connection_t* c, const xcb_screen_t& screen, std::shared_ptr<VirtualDisplayRegistry> registry)
      : m_connection(c), m_root(screen.root), m_registry(std::move(registry)) {
    // Millimetres per pixel as the server started, so a grown screen keeps its dots per inch.
    if (screen.width_in_pixels && screen.height_in_pixels && screen.width_in_millimeters &&
        screen.height_in_millimeters) {
      m_mmPerPixelX = double(screen.width_in_millimeters) / screen.width_in_pixels;
      m_mmPerPixelY = double(screen.height_in_millimeters) / screen.height_in_pixels;
    }
    // Monitors are RandR 1.5; the server answers them only to a client that says it knows them.
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  }
  ~Server() { xcb_disconnect(m_connection); }

  xcb_connection_t* connection() const { return m_connection; }

  std::optional<Size> ScreenSize() const {
    auto* reply = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr);
    if (!reply) return std::nullopt;
    Size s{reply->width, reply->height};
    std::free(reply);
    return s;
  }

  // Every monitor of the server but the ones this process made for its virtual displays.
  std::optional<std::vector<Monitor>> OtherMonitors() const {
    auto* reply =
        xcb_randr_get_monitors_reply(m_connection, xcb_randr_get_monitors(m_connection, m_root, 1), nullptr);
    if (!reply) return std::nullopt;
    std::vector<Monitor> out;
    {
      std::lock_guard lock(m_mutex);
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        if (std::any_of(m_monitors.begin(), m_monitors.end(), [m](const auto& o) { return o.second == m->name; }))
          continue;
        Monitor monitor;
        monitor.info.id = m->name;
        monitor.info.bounds = DisplayRect{double(m->x), double(m->y), double(m->width), double(m->height)};
        monitor.info.isMain = m->primary != 0;
        monitor.outputBound = m->nOutput > 0;
        out.push_back(monitor);
      }
    }
    std::free(reply);
    return out;
  }

  std::shared_ptr<VirtualDisplay> Create(const VirtualDisplayDescriptor& descriptor, double rightEdge) {
    std::lock_guard lock(m_growthMutex);
    const auto current = ScreenSize();
    const auto maximum = MaximumSize();
    if (!current || !maximum) return nullptr;
    auto entry = m_registry->Create(descriptor, rightEdge, maximum->width, maximum->height);
    if (!entry) {
      if (descriptor.maxPixelsWide > 0 && descriptor.maxPixelsHigh > 0) {
        WriteUlmoDeskLog(LogLevel::error,
                         "No room for virtual display " + descriptor.name + " (" +
                             SizeText({descriptor.maxPixelsWide, descriptor.maxPixelsHigh}) +
                             "): the X screen cannot grow beyond its maximum of " + SizeText(*maximum),
                         kTag);
      }
      return nullptr;
    }
    const DisplayID id = entry->displayID();
    const auto bounds = m_registry->Find(id)->bounds;
    const Size needed{std::max(current->width, static_cast<std::int32_t>(bounds.x + bounds.width)),
                      std::max(current->height, static_cast<std::int32_t>(bounds.y + bounds.height))};
    if (!(needed == *current)) {
      ForgetGrowthIfResizedBy(*current);
      if (!Resize(needed)) {
        WriteUlmoDeskLog(LogLevel::error, "The X screen could not grow to " + SizeText(needed) +
                                              " for virtual display " + descriptor.name, kTag);
        return nullptr;
      }
      if (!m_before) m_before = *current;
      WriteUlmoDeskLog(LogLevel::info,
                       "The X screen grew from " + SizeText(*current) + " to " + SizeText(needed) +
                           " for virtual display " + descriptor.name, kTag);
    }
    const xcb_atom_t name = FreeMonitorName(descriptor.name.empty() ? "ULMO-Virtual" : descriptor.name, id);
    {
      std::lock_guard monitors(m_mutex);
      m_monitors[id] = name;
    }
    if (!name || !DefineMonitor(id)) {
      WriteUlmoDeskLog(LogLevel::error, "Could not define a monitor for virtual display " + descriptor.name, kTag);
      ReleaseLocked(id);
      return nullptr;
    }
    return entry;
  }

  // After the display took another mode: the monitor follows it. The server takes no new
  // rectangle for a monitor name it has, so the old monitor goes first.
  void Redefine(DisplayID id) {
    std::lock_guard lock(m_growthMutex);
    const xcb_atom_t name = MonitorName(id);
    if (!name) return;
    Done(m_connection, xcb_randr_delete_monitor_checked(m_connection, m_root, name));
    if (!DefineMonitor(id))
      WriteUlmoDeskLog(LogLevel::error, "Could not define the monitor of virtual display " + std::to_string(id) +
                                            " anew", kTag);
  }

  // The display's entry is gone already; its monitor goes, and the screen shrinks to what is left.
  void Release(DisplayID id) {
    std::lock_guard lock(m_growthMutex);
    ReleaseLocked(id);
  }

  void ReleaseAll() {
    std::lock_guard lock(m_growthMutex);
    std::vector<DisplayID> ids;
    {
      std::lock_guard monitors(m_mutex);
      for (const auto& [id, name] : m_monitors) ids.push_back(id);
    }
    for (DisplayID id : ids) ReleaseLocked(id);
  }

 private:
  std::optional<Size> MaximumSize() const {
    auto* reply = xcb_randr_get_screen_size_range_reply(
        m_connection, xcb_randr_get_screen_size_range(m_connection, m_root), nullptr);
    if (!reply) return std::nullopt;
    Size s{reply->max_width, reply->max_height};
    std::free(reply);
    return s;
  }

  bool Resize(Size size) {
    const bool done = Done(m_connection, xcb_randr_set_screen_size_checked(
                                             m_connection, m_root, static_cast<std::uint16_t>(size.width),
                                             static_cast<std::uint16_t>(size.height),
                                             static_cast<std::uint32_t>(size.width * m_mmPerPixelX + 0.5),
                                             static_cast<std::uint32_t>(size.height * m_mmPerPixelY + 0.5)));
    if (done) m_lastSet = size;
    return done;
  }

  // A screen whose size is no longer the one this process gave it was resized by someone else, who
  // now owns its size: it is never shrunk back from here.
  void ForgetGrowthIfResizedBy(Size current) {
    if (m_before && !(current == m_lastSet)) {
      WriteUlmoDeskLog(LogLevel::info,
                       "The X screen was resized to " + SizeText(current) +
                           " by another program; it will not be given back its earlier size " + SizeText(*m_before),
                       kTag);
      m_before.reset();
    }
  }

  // The descriptor's name, unless a monitor of the server has it already.
  xcb_atom_t FreeMonitorName(const std::string& base, DisplayID id) {
    auto intern = [this](const std::string& name) -> xcb_atom_t {
      auto* reply = xcb_intern_atom_reply(
          m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
          nullptr);
      if (!reply) return 0;
      const xcb_atom_t atom = reply->atom;
      std::free(reply);
      return atom;
    };
    const xcb_atom_t atom = intern(base);
    auto* reply =
        xcb_randr_get_monitors_reply(m_connection, xcb_randr_get_monitors(m_connection, m_root, 0), nullptr);
    bool taken = false;
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it))
        taken = taken || it.data->name == atom;
      std::free(reply);
    }
    return taken ? intern(base + "-" + std::to_string(id - VirtualDisplayRegistry::kFirstVirtualID)) : atom;
  }

  // The name of the display's monitor; 0 when it has none (any more).
  xcb_atom_t MonitorName(DisplayID id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_monitors.find(id);
    return it == m_monitors.end() ? 0 : it->second;
  }

  bool DefineMonitor(DisplayID id) {
    const auto entry = m_registry->Find(id);
    const xcb_atom_t name = MonitorName(id);
    if (!entry || !name) return false;
    const DisplayRect& b = entry->bounds;
    xcb_randr_monitor_info_t info{};
    info.name = name;
    info.x = static_cast<std::int16_t>(b.x);
    info.y = static_cast<std::int16_t>(b.y);
    info.width = static_cast<std::uint16_t>(b.width);
    info.height = static_cast<std::uint16_t>(b.height);
    info.width_in_millimeters = static_cast<std::uint32_t>(
        entry->descriptor.widthMillimeters > 0 ? entry->descriptor.widthMillimeters : b.width * m_mmPerPixelX);
    info.height_in_millimeters = static_cast<std::uint32_t>(
        entry->descriptor.heightMillimeters > 0 ? entry->descriptor.heightMillimeters : b.height * m_mmPerPixelY);
    return Done(m_connection, SetMonitor(info));
  }

  // libxcb-randr's own xcb_randr_set_monitor trips libxcb's request-length assertion and aborts the
  // process, so the request is put together here: its fixed part, then the monitor without outputs.
  xcb_void_cookie_t SetMonitor(const xcb_randr_monitor_info_t& info) {
    xcb_randr_set_monitor_request_t request{};
    request.window = m_root;
    xcb_randr_monitor_info_t body = info;
    body.nOutput = 0;
    struct iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof(request);
    parts[3].iov_base = &body;
    parts[3].iov_len = sizeof(body);
    xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    return xcb_void_cookie_t{xcb_send_request(m_connection, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
  }

  void ReleaseLocked(DisplayID id) {
    xcb_atom_t name = 0;
    {
      std::lock_guard lock(m_mutex);
      auto it = m_monitors.find(id);
      if (it == m_monitors.end()) return;  // released before, or never shown
      name = it->second;
      m_monitors.erase(it);
    }
    if (name) Done(m_connection, xcb_randr_delete_monitor_checked(m_connection, m_root, name));
    if (!m_before) return;
    const auto current = ScreenSize();
    if (!current) return;
    ForgetGrowthIfResizedBy(*current);
    if (!m_before) return;

    // The smallest screen that still holds the earlier size, the virtual displays left and every
    // other monitor (one may have been defined in the grown part meanwhile).
    Size needed = *m_before;
    auto extend = [&needed](const DisplayRect& b) {
      needed.width = std::max(needed.width, static_cast<std::int32_t>(b.x + b.width));
      needed.height = std::max(needed.height, static_cast<std::int32_t>(b.y + b.height));
    };
    {
      std::lock_guard lock(m_mutex);
      for (const auto& [other, monitor] : m_monitors)
        if (auto e = m_registry->Find(other)) extend(e->bounds);
    }
    if (auto monitors = OtherMonitors())
      for (const auto& m : *monitors)
        if (!m.outputBound) extend(m.info.bounds);
    if (needed == *current) return;
    if (!Resize(needed)) {
      WriteUlmoDeskLog(LogLevel::error, "The X screen could not be given back its size " + SizeText(needed), kTag);
      return;
    }
    WriteUlmoDeskLog(LogLevel::info, "The X screen is back to " + SizeText(needed), kTag);
    if (needed == *m_before) m_before.reset();
  }

  xcb_connection_t* m_connection;
  xcb_window_t m_root;
  std::shared_ptr<VirtualDisplayRegistry> m_registry;
  double m_mmPerPixelX = 25.4 / 96, m_mmPerPixelY = 25.4 / 96;
  // Held across a whole growth or release, so this process never races itself on the screen size.
  std::mutex m_growthMutex;
  std::optional<Size> m_before;  // the size before this process grew the screen, while it owns the growth
  Size m_lastSet;
  mutable std::mutex m_mutex;  // guards m_monitors
  std::map<DisplayID, xcb_atom_t> m_monitors;
};

// What the capture module holds: the registry's entry plus the monitor and room made for it.
class X11Displays::Handle final : public VirtualDisplay {
 public:
  Handle(std::shared_ptr<Server> server, std::shared_ptr<VirtualDisplay> entry)
      : m_server(std::move(server)), m_entry(std::move(entry)), m_id(m_entry->displayID()) {}
  ~Handle() override {
    m_entry.reset();
    m_server->Release(m_id);
  }
  DisplayID displayID() const override { return m_id; }
  bool ApplySettings(const VirtualDisplaySettings& settings) override {
    const bool applied = m_entry->ApplySettings(settings);
    m_server->Redefine(m_id);
    return applied;
  }

 private:
  std::shared_ptr<Server> m_server;
  std::shared_ptr<VirtualDisplay> m_entry;
  DisplayID m_id;
};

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
  m_server = std::make_shared<Server>(c, *it.data, m_registry);
}

X11Displays::~X11Displays() { ReleaseAllVirtualDisplays(); }

void X11Displays::ReleaseAllVirtualDisplays() {
  if (m_server) m_server->ReleaseAll();
}

std::optional<std::vector<DisplayInfo>> X11Displays::Monitors() {
  if (!m_server) return std::nullopt;
  auto monitors = m_server->OtherMonitors();
  if (!monitors) return std::nullopt;

  // Where monitors were defined by hand, the server's own monitor of its one output still covers
  // the whole screen and cannot be deleted: it is not a display of its own.
  const auto screen = m_server->ScreenSize().value_or(Size{});
  const bool handDefined =
      std::any_of(monitors->begin(), monitors->end(), [](const Server::Monitor& m) { return !m.outputBound; });
  std::vector<DisplayInfo> out;
  for (const auto& m : *monitors) {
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
  auto entry = m_server->Create(descriptor, rightEdge);
  if (!entry) return nullptr;
  return std::make_shared<Handle>(m_server, std::move(entry));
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
