/*
 * Drives an X display through one XCB connection as a local user would. Queries are single
 * request/reply round trips whose replies Own frees. Actions such as raising, closing, clicking,
 * typing and covering end with Sync, so the server has handled them before the method returns. A
 * failed connect leaves m_connection null, and each method checks it first and returns an empty
 * answer. Cover, Paint and Uncover share m_cover, which holds at most one cover window, and the
 * destructor removes it before disconnecting.
 */
#include "tests/e2e/XDesktop.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace ulmo::test {

namespace {

// XCB replies are allocated with malloc and must be released with free, hence this deleter.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> Own(T* reply) {
  // A null reply, as XCB returns on an error, gives an empty Reply that callers test before use.
  return Reply<T>(reply, &std::free);
}

// Waits until the server has handled everything sent so far.
void Sync(xcb_connection_t* c) { Own(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// With only_if_exists 0 the server creates the atom if needed, so XCB_ATOM_NONE comes back only
// when the request itself fails.
std::uint32_t Atom(xcb_connection_t* c, const char* name) {
  auto reply = Own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// Reads at most 1024 four-byte units, so longer values come back cut short; non-8-bit or empty
// values give nullopt, letting callers fall back to WM_NAME.
std::optional<std::string> TextProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  auto reply = Own(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                          nullptr));
  if (!reply || reply->format != 8 || xcb_get_property_value_length(reply.get()) <= 0) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

}  // namespace

// Writes a P6 header followed by the raw rows; the stream state after the write decides the
// result, so an unwritable path gives false.
bool XPicture::SavePpm(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return static_cast<bool>(out);
}

// xcb_connect returns a connection object even on failure, which must still be disconnected;
// m_connection then stays null and Connected() reports false. The root is that of the first
// screen.
XDesktop::XDesktop(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  m_connection = c;
  m_root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// The cover window is destroyed first while the connection can still send the request.
XDesktop::~XDesktop() {
  if (!m_connection) return;
  Uncover();
  xcb_disconnect(m_connection);
}

// FindWindows lists front to back, so this is the topmost match.
std::optional<XRect> XDesktop::FindWindow(const std::string& title) {
  auto windows = FindWindows(title);
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

std::vector<XRect> XDesktop::FindWindows(const std::string& title) {
  std::vector<XRect> found;
  if (!m_connection) return found;
  xcb_connection_t* c = m_connection;
  const xcb_atom_t netName = Atom(c, "_NET_WM_NAME");
  // Only direct children of the root are looked at.
  auto tree = Own(xcb_query_tree_reply(c, xcb_query_tree(c, m_root), nullptr));
  if (!tree) return found;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // The last child is the top of the stack: the window a user sees first.
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
    xcb_window_t window = children[i];
    auto attributes = Own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    // Windows that are not viewable are skipped.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    auto name = TextProperty(c, window, netName);
    if (!name) name = TextProperty(c, window, XCB_ATOM_WM_NAME);
    if (!name || *name != title) continue;
    auto geometry = Own(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    // Geometry's position is relative to the parent, so (0, 0) is translated to root coordinates
    // for the origin.
    auto origin = Own(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, m_root, 0, 0), nullptr));
    if (!geometry || !origin) continue;
    found.push_back(XRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height});
  }
  return found;
}

// Unlike FindWindows, this ignores map state and keeps the stacking order from bottom to top.
std::vector<std::uint32_t> XDesktop::TopLevelsTitled(const std::string& title) {
  std::vector<std::uint32_t> windows;
  if (!m_connection) return windows;
  xcb_connection_t* c = m_connection;
  const xcb_atom_t netName = Atom(c, "_NET_WM_NAME");
  auto tree = Own(xcb_query_tree_reply(c, xcb_query_tree(c, m_root), nullptr));
  if (!tree) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    auto name = TextProperty(c, children[i], netName);
    if (!name) name = TextProperty(c, children[i], XCB_ATOM_WM_NAME);
    if (name && *name == title) windows.push_back(children[i]);
  }
  return windows;
}

void XDesktop::Raise(const std::string& title) {
  // Nothing is raised unless a viewable window has the title, but then every window with that
  // title is raised, mapped or not.
  if (!m_connection || !FindWindow(title)) return;
  for (std::uint32_t window : TopLevelsTitled(title)) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // Stack mode ABOVE puts the window above its siblings; windows later in the list end up on
    // top.
    xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }
  Sync(m_connection);
}

void XDesktop::Close(const std::string& title) {
  if (!m_connection) return;
  xcb_connection_t* c = m_connection;
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t deleteWindow = Atom(c, "WM_DELETE_WINDOW");
  for (std::uint32_t window : TopLevelsTitled(title)) {
    // A WM_PROTOCOLS client message whose first word is WM_DELETE_WINDOW is the request a close
    // button sends; with no event mask it goes to the client that created the window.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols;
    event.data.data32[0] = deleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }
  Sync(c);
}

std::optional<XPicture> XDesktop::Picture(const XRect& rect) {
  // Empty rectangles are refused before the sizes are narrowed to 16-bit request fields.
  if (!m_connection || rect.width <= 0 || rect.height <= 0) return std::nullopt;
  xcb_connection_t* c = m_connection;
  // The image comes from the root window, so it shows whatever is on top at those coordinates,
  // including covers and other windows.
  auto image = Own(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, static_cast<std::int16_t>(rect.x),
                    static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                    static_cast<std::uint16_t>(rect.height), ~0u),
      nullptr));
  if (!image) return std::nullopt;
  const std::size_t pixels = static_cast<std::size_t>(rect.width) * rect.height;
  // Depth 24 in 32-bit units: blue, green, red, unused.
  if (static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < pixels * 4) return std::nullopt;
  const std::uint8_t* bgrx = xcb_get_image_data(image.get());
  XPicture picture{rect.width, rect.height, std::vector<std::uint8_t>(pixels * 3)};
  for (std::size_t i = 0; i < pixels; ++i) {
    // Bytes 2, 1 and 0 of each BGRX pixel become red, green and blue.
    picture.rgb[i * 3] = bgrx[i * 4 + 2];
    picture.rgb[i * 3 + 1] = bgrx[i * 4 + 1];
    picture.rgb[i * 3 + 2] = bgrx[i * 4];
  }
  return picture;
}

void XDesktop::Click(int x, int y) {
  if (!m_connection) return;
  xcb_connection_t* c = m_connection;
  // The motion event carries absolute root coordinates; the press and release below happen
  // wherever the pointer then is.
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  Sync(c);
  // A toolkit takes a press that comes with the motion as a press elsewhere now and then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Button 1 is pressed, held 50 ms and released, each step synced.
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  Sync(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  Sync(c);
}

void XDesktop::Key(std::uint32_t keysym) {
  if (!m_connection) return;
  xcb_connection_t* c = m_connection;
  const xcb_setup_t* setup = xcb_get_setup(c);
  // One entry per keycode, e.g. keycodes 8 to 255 give 248.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto mapping = Own(xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
  if (!mapping) return;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int perCode = mapping->keysyms_per_keycode;
  for (int code = 0; code < count; ++code) {
    // Only each keycode's first keysym is compared, and the first match is typed; an unmatched
    // keysym types nothing.
    if (perCode == 0 || symbols[code * perCode] != keysym) continue;
    const auto keycode = static_cast<std::uint8_t>(setup->min_keycode + code);
    xcb_test_fake_input(c, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    Sync(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    xcb_test_fake_input(c, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    Sync(c);
    return;
  }
}

std::optional<std::pair<int, int>> XDesktop::Pointer() {
  if (!m_connection) return std::nullopt;
  auto reply = Own(xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr));
  if (!reply) return std::nullopt;
  return std::pair<int, int>(reply->root_x, reply->root_y);
}

// The root window's geometry is the size of the whole screen.
std::pair<int, int> XDesktop::ScreenSize() {
  if (!m_connection) return {0, 0};
  auto reply = Own(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr));
  if (!reply) return {0, 0};
  return {reply->width, reply->height};
}

std::vector<XMonitor> XDesktop::Monitors() {
  std::vector<XMonitor> monitors;
  if (!m_connection) return monitors;
  xcb_connection_t* c = m_connection;
  // The argument 1 asks for active monitors only.
  auto reply = Own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, m_root, 1), nullptr));
  if (!reply) return monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    // A monitor's name is an atom; if it cannot be resolved the name stays empty.
    auto name = Own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr));
    std::string text = name ? std::string(xcb_get_atom_name_name(name.get()),
                                          static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())))
                            : std::string();
    monitors.push_back({text, {it.data->x, it.data->y, it.data->width, it.data->height}});
  }
  return monitors;
}

// Any earlier cover is removed first. The values follow the mask bit order, background pixel then
// override-redirect, and override-redirect keeps a window manager from framing or moving it.
void XDesktop::Cover(const XRect& rect, std::uint32_t rgb) {
  if (!m_connection) return;
  Uncover();
  xcb_connection_t* c = m_connection;
  m_cover = xcb_generate_id(c);
  const std::uint32_t values[] = {rgb, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, m_cover, m_root, static_cast<std::int16_t>(rect.x),
                    static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.width),
                    static_cast<std::uint16_t>(rect.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, m_cover);
  Sync(c);
}

void XDesktop::Paint(std::uint32_t rgb) {
  if (!m_connection || !m_cover) return;
  // A new background is not drawn by itself; clearing with zero width and height repaints the
  // whole window.
  xcb_change_window_attributes(m_connection, m_cover, XCB_CW_BACK_PIXEL, &rgb);
  xcb_clear_area(m_connection, 0, m_cover, 0, 0, 0, 0);
  Sync(m_connection);
}

void XDesktop::Uncover() {
  if (!m_connection || !m_cover) return;
  xcb_destroy_window(m_connection, m_cover);
  Sync(m_connection);
  // Resetting the id makes later Paint and Uncover calls do nothing until the next Cover.
  m_cover = 0;
}

}  // namespace ulmo::test
