#include "platform/input/linux/X11EventTap.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/runtime/Thread.h"

namespace ulmo {

namespace {

template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

double Fp3232(const xcb_input_fp3232_t& v) { return v.integral + static_cast<double>(v.frac) / 4294967296.0; }

}  // namespace

std::unique_ptr<X11EventTap> X11EventTap::Open(const std::string& displayName,
                                               InputPlatform::LocalInputHandler handler) {
  xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  std::unique_ptr<X11EventTap> tap(new X11EventTap(connection, std::move(handler)));
  if (!tap->Setup()) return nullptr;
  tap->m_thread = std::thread([t = tap.get()] { t->Run(); });
  return tap;
}

X11EventTap::X11EventTap(xcb_connection_t* connection, InputPlatform::LocalInputHandler handler)
    : m_connection(connection), m_handler(std::move(handler)) {}

X11EventTap::~X11EventTap() {
  if (m_thread.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(m_wakeFd, &one, sizeof one);
    m_thread.join();
  }
  if (m_wakeFd >= 0) close(m_wakeFd);
  xcb_disconnect(m_connection);
}

bool X11EventTap::Setup() {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_connection, &xcb_input_id);
  if (ext == nullptr || !ext->present) return false;
  m_xiOpcode = ext->major_opcode;
  XcbReply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(m_connection, xcb_input_xi_query_version(m_connection, 2, 2), nullptr),
      &std::free);
  if (!version || version->major_version < 2) return false;

  m_keyboard = X11Keyboard::Read(m_connection);
  ReadDevices();

  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
  struct Selection {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  };
  Selection selections[2]{};
  // Raw events of the master devices name the physical (slave) device in sourceid; device
  // hierarchy changes can only be selected for all devices.
  selections[0].head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  selections[0].head.mask_len = 1;
  selections[0].mask = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                       XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
                       XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
  selections[1].head.deviceid = XCB_INPUT_DEVICE_ALL;
  selections[1].head.mask_len = 1;
  selections[1].mask = XCB_INPUT_XI_EVENT_MASK_HIERARCHY;
  xcb_generic_error_t* error = xcb_request_check(
      m_connection, xcb_input_xi_select_events_checked(m_connection, root, 2, &selections[0].head));
  if (error != nullptr) {
    std::free(error);
    return false;
  }
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return m_wakeFd >= 0;
}

void X11EventTap::ReadDevices() {
  XcbReply<xcb_input_xi_query_device_reply_t> reply(
      xcb_input_xi_query_device_reply(m_connection, xcb_input_xi_query_device(m_connection, XCB_INPUT_DEVICE_ALL),
                                      nullptr),
      &std::free);
  if (!reply) return;
  std::map<std::uint16_t, Device> devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
    Device device;
    auto existing = m_devices.find(it.data->deviceid);
    if (existing != m_devices.end()) device = existing->second;
    std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
    // Our posts go through the core XTest devices (device 0 of the request). Another master's
    // XTest devices belong to some other program driving its own pointer.
    device.xtest = name.rfind("Virtual core XTEST", 0) == 0;
    for (auto c = xcb_input_xi_device_info_classes_iterator(it.data); c.rem; xcb_input_device_class_next(&c)) {
      if (c.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) continue;
      auto* valuator = reinterpret_cast<const xcb_input_valuator_class_t*>(c.data);
      if (valuator->number <= 1) device.absolute = valuator->mode == XCB_INPUT_VALUATOR_MODE_ABSOLUTE;
    }
    devices[it.data->deviceid] = device;
  }
  m_devices = std::move(devices);
}

void X11EventTap::Run() {
  SetCurrentThreadName("ulmo.eventtap");
  pollfd fds[2] = {{xcb_get_file_descriptor(m_connection), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
  while (true) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
      Dispatch(event);
      std::free(event);
    }
    if (xcb_connection_has_error(m_connection)) return;
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

void X11EventTap::Dispatch(xcb_generic_event_t* event) {
  if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
    m_keyboard = X11Keyboard::Read(m_connection);
    return;
  }
  if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return;
  auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
  if (generic->extension != m_xiOpcode) return;
  if (generic->event_type == XCB_INPUT_HIERARCHY) {
    ReadDevices();
    return;
  }
  LocalInputEvent out;
  switch (generic->event_type) {
    case XCB_INPUT_RAW_KEY_PRESS:
    case XCB_INPUT_RAW_KEY_RELEASE: {
      auto* key = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
      if (m_devices[key->sourceid].xtest) return;
      out.kind = generic->event_type == XCB_INPUT_RAW_KEY_PRESS ? LocalInputEvent::Kind::KeyDown
                                                                 : LocalInputEvent::Kind::KeyUp;
      out.keysym = m_keyboard.KeysymOf(static_cast<std::uint8_t>(key->detail));
      break;
    }
    case XCB_INPUT_RAW_BUTTON_PRESS:
    case XCB_INPUT_RAW_BUTTON_RELEASE: {
      auto* button = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
      if (m_devices[button->sourceid].xtest) return;
      out.kind = generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS ? LocalInputEvent::Kind::ButtonDown
                                                                    : LocalInputEvent::Kind::ButtonUp;
      out.button = button->detail;
      break;
    }
    case XCB_INPUT_RAW_MOTION: {
      auto* motion = reinterpret_cast<xcb_input_raw_motion_event_t*>(event);
      Device& device = m_devices[motion->sourceid];
      if (device.xtest) return;
      HandleMotion(motion, device);
      return;
    }
    default:
      return;
  }
  m_handler(out);
}

void X11EventTap::HandleMotion(const void* rawEvent, Device& device) {
  auto* motion = static_cast<const xcb_input_raw_motion_event_t*>(rawEvent);
  const std::uint32_t* mask = xcb_input_raw_button_press_valuator_mask(motion);
  const xcb_input_fp3232_t* raw = xcb_input_raw_button_press_axisvalues_raw(motion);
  const int maskWords = motion->valuators_len;
  if (maskWords == 0) return;
  // Values come in the order of the set mask bits; only axes 0 and 1 are the pointer's x and y
  // (scroll axes arrive as wheel buttons).
  bool hasX = (mask[0] & 1u) != 0, hasY = (mask[0] & 2u) != 0;
  if (!hasX && !hasY) return;
  double x = hasX ? Fp3232(raw[0]) : 0;
  double y = hasY ? Fp3232(raw[hasX ? 1 : 0]) : 0;
  double dx = 0, dy = 0;
  if (device.absolute) {
    if (device.seen) {
      dx = hasX ? x - device.lastX : 0;
      dy = hasY ? y - device.lastY : 0;
    }
    if (hasX) device.lastX = x;
    if (hasY) device.lastY = y;
    device.seen = true;
  } else {
    dx = x + device.restX;
    dy = y + device.restY;
  }
  double wholeX = std::trunc(dx), wholeY = std::trunc(dy);
  if (!device.absolute) {
    device.restX = dx - wholeX;
    device.restY = dy - wholeY;
  }
  if (wholeX == 0 && wholeY == 0) return;
  LocalInputEvent out;
  out.kind = LocalInputEvent::Kind::Motion;
  out.dx = static_cast<std::int32_t>(std::clamp(wholeX, -1e6, 1e6));
  out.dy = static_cast<std::int32_t>(std::clamp(wholeY, -1e6, 1e6));
  m_handler(out);
}

}  // namespace ulmo
