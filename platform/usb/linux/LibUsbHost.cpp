/*
 * Implements the USB host on libusb. A shared LibUsbContext owns the libusb context and a table of
 * open device handles; the host, devices, watch entries and handle deleters each hold it, so
 * libusb_exit runs only after the last of them goes. Each watch is a WatchEntry fed either by
 * libusb hotplug callbacks or by polling the device list, and one event thread runs libusb's event
 * handling or the polling. An entry's mutex is held while its callbacks run, so EndWatch and Stop
 * wait out a running callback before they finish a watch.
 */
#include "platform/usb/linux/LibUsbHost.h"

#include <libusb.h>

#include <algorithm>

#include "foundation/log/Log.h"
#include "foundation/runtime/Thread.h"

namespace ulmo {

namespace {

// Tags every message of this file with the hub submodule and the UsbHost name.
void HostLog(LogLevel level, const std::string& message) { WriteLog(Submodules::UlmoHub, level, message, "UsbHost"); }

}  // namespace

struct LibUsbContext {
  libusb_context* context = nullptr;
  // One open per physical device, shared by every holder in the process.
  std::mutex openMutex;
  // Weak entries keyed by device id: an open lasts as long as some device or interface holds the
  // handle, and an expired entry just leads to a new open.
  std::map<std::uint64_t, std::weak_ptr<libusb_device_handle>> opens;
  ~LibUsbContext() {
    // Null when libusb_init failed, in which case there is nothing to exit.
    if (context) libusb_exit(context);
  }
};

struct LibUsbHost::WatchEntry {
  std::shared_ptr<LibUsbContext> context;
  Watch watch;
  std::mutex mutex;  // held while a callback runs, so RemoveWatch waits for it
  bool active = true;
  // True while a libusb hotplug callback is registered for the entry; PollWatch skips such
  // entries.
  bool hotplug = false;
  // Meaningful only while hotplug is true; EndWatch passes it to deregistration.
  libusb_hotplug_callback_handle handle = 0;
  std::set<std::uint64_t> present;  // polling only
};

namespace {

std::uint64_t DeviceId(libusb_device* device) {
  // Bus number and address packed into one value, plus 1 so the id is never 0: bus 1, address 5
  // gives ((1 << 8) | 5) + 1 = 262.
  return ((static_cast<std::uint64_t>(libusb_get_bus_number(device)) << 8) | libusb_get_device_address(device)) + 1;
}

class LibUsbInterface final : public UsbInterface {
 public:
  LibUsbInterface(std::shared_ptr<libusb_device_handle> handle, std::uint8_t number,
                  std::vector<UsbPipeProperties> pipes)
      : m_handle(std::move(handle)), m_number(number), m_pipes(std::move(pipes)) {}
  // Releases only a claim this object made; the handle itself closes when its last holder lets go.
  ~LibUsbInterface() override {
    if (m_claimed) libusb_release_interface(m_handle.get(), m_number);
  }

  std::uint8_t GetInterfaceNumber() const override { return m_number; }
  IOReturn Open() override {
    // Not every system can detach kernel drivers; the claim below then says whether it matters.
    libusb_set_auto_detach_kernel_driver(m_handle.get(), 1);
    int result = libusb_claim_interface(m_handle.get(), m_number);
    if (result == 0) m_claimed = true;
    return LibUsbHost::IOReturnFromLibUsb(result);
  }
  IOReturn GetNumEndpoints(std::uint8_t* count) override {
    *count = static_cast<std::uint8_t>(m_pipes.size());
    return kIOReturnSuccess;
  }
  IOReturn GetPipeProperties(std::uint8_t pipeRef, UsbPipeProperties* properties) override {
    if (pipeRef == 0 || pipeRef > m_pipes.size()) return kIOReturnBadArgument;
    *properties = m_pipes[pipeRef - 1];
    return kIOReturnSuccess;
  }
  IOReturn ReadPipe(std::uint8_t pipeRef, std::uint8_t* buffer, std::uint32_t* size, std::uint32_t,
                    std::uint32_t completionTimeoutMs) override {
    // The size goes to libusb as an int, so anything above the largest int is refused instead of
    // wrapping.
    if (pipeRef == 0 || pipeRef > m_pipes.size() || *size > 0x7FFFFFFF) return kIOReturnBadArgument;
    int transferred = 0;
    // Only the completion time-out reaches libusb, where 0 means no limit; the no-data time-out is
    // not used.
    int result = libusb_bulk_transfer(m_handle.get(), m_pipes[pipeRef - 1].endpointAddress, buffer,
                                      static_cast<int>(*size), &transferred, completionTimeoutMs);
    *size = static_cast<std::uint32_t>(std::max(transferred, 0));
    // Bytes that arrived before the time-out are data, not a time-out.
    if (result == LIBUSB_ERROR_TIMEOUT && transferred > 0) return kIOReturnSuccess;
    return LibUsbHost::IOReturnFromLibUsb(result);
  }
  IOReturn WritePipe(std::uint8_t pipeRef, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t,
                     std::uint32_t completionTimeoutMs, std::uint32_t* written) override {
    // Cleared first, so a rejected argument reports nothing written.
    if (written) *written = 0;
    if (pipeRef == 0 || pipeRef > m_pipes.size() || size > 0x7FFFFFFF) return kIOReturnBadArgument;
    int transferred = 0;
    int result = libusb_bulk_transfer(m_handle.get(), m_pipes[pipeRef - 1].endpointAddress,
                                      const_cast<std::uint8_t*>(bytes), static_cast<int>(size), &transferred,
                                      completionTimeoutMs);
    // A time-out still reports the bytes that went out, keeping the partial-write rule of
    // WritePipe.
    if (written) *written = static_cast<std::uint32_t>(std::max(transferred, 0));
    return LibUsbHost::IOReturnFromLibUsb(result);
  }

 private:
  const std::shared_ptr<libusb_device_handle> m_handle;
  const std::uint8_t m_number;
  const std::vector<UsbPipeProperties> m_pipes;
  bool m_claimed = false;
};

class LibUsbDevice final : public UsbDevice {
 public:
  LibUsbDevice(std::shared_ptr<LibUsbContext> context, libusb_device* device)
      : m_context(std::move(context)), m_device(libusb_ref_device(device)), m_id(DeviceId(device)) {
    libusb_device_descriptor descriptor{};
    // On failure the product id stays 0.
    if (libusb_get_device_descriptor(device, &descriptor) == 0) m_product = descriptor.idProduct;
  }
  ~LibUsbDevice() override {
    // Dropped first, so a close it triggers happens while this object still references the device.
    m_handle.reset();
    libusb_unref_device(m_device);
  }

  std::uint64_t Id() const override { return m_id; }
  std::uint16_t ProductId() const override { return m_product; }

  IOReturn Open() override {
    std::lock_guard lock(m_context->openMutex);
    // A live handle from another holder is shared and reported as kIOReturnExclusiveAccess; when
    // there is none, operator[] leaves an empty weak entry that the new handle fills below.
    if (auto shared = m_context->opens[m_id].lock()) {
      m_handle = std::move(shared);
      return kIOReturnExclusiveAccess;
    }
    libusb_device_handle* raw = nullptr;
    int result = libusb_open(m_device, &raw);
    if (result != 0) return LibUsbHost::IOReturnFromLibUsb(result);
    // The context outlives every handle made from it.
    std::shared_ptr<LibUsbContext> context = m_context;
    // The deleter holds the context copy, keeping libusb alive until the handle closes.
    m_handle = std::shared_ptr<libusb_device_handle>(raw, [context](libusb_device_handle* h) { libusb_close(h); });
    m_context->opens[m_id] = m_handle;
    return kIOReturnSuccess;
  }

  std::vector<std::shared_ptr<UsbInterface>> Interfaces() override {
    std::vector<std::shared_ptr<UsbInterface>> out;
    // Without a successful Open there is no handle, and the list is empty.
    if (!m_handle) return out;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(m_device, &config) != 0 || !config) return out;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config->interface[i];
      // Only the first alternate setting of each interface is used; an interface with none is
      // skipped.
      if (interface.num_altsetting < 1) continue;
      const libusb_interface_descriptor& setting = interface.altsetting[0];
      std::vector<UsbPipeProperties> pipes;
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        // Pipe reference n is the endpoint at index n - 1 of that setting; the direction comes
        // from the IN bit of its address.
        pipes.push_back({(endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0, endpoint.bEndpointAddress,
                         endpoint.wMaxPacketSize});
      }
      // Every interface shares the device handle, so the handle stays open while any interface is
      // held, even after this device object is gone.
      out.push_back(std::make_shared<LibUsbInterface>(m_handle, setting.bInterfaceNumber, std::move(pipes)));
    }
    // The pipe data was copied into vectors, so nothing points into the freed descriptor.
    libusb_free_config_descriptor(config);
    return out;
  }

 private:
  const std::shared_ptr<LibUsbContext> m_context;
  libusb_device* const m_device;
  const std::uint64_t m_id;
  std::uint16_t m_product = 0;
  std::shared_ptr<libusb_device_handle> m_handle;
};

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user) {
  auto* entry = static_cast<LibUsbHost::WatchEntry*>(user);
  // Holding the entry's lock makes EndWatch wait for a callback in progress; once active is
  // cleared the callback does nothing.
  std::lock_guard lock(entry->mutex);
  if (!entry->active) return 0;
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
    // Arrivals are reported one device per call.
    if (entry->watch.added) entry->watch.added({std::make_shared<LibUsbDevice>(entry->context, device)});
  } else if (entry->watch.removed) {
    entry->watch.removed({DeviceId(device)});
  }
  // Returning 0 keeps the callback registered with libusb.
  return 0;
}

}  // namespace

// Several libusb errors share one code, and any error not listed becomes kIOReturnError.
IOReturn LibUsbHost::IOReturnFromLibUsb(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return kIOReturnSuccess;
    case LIBUSB_ERROR_TIMEOUT: return kIOReturnTimeout;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return kIOReturnNoDevice;
    case LIBUSB_ERROR_BUSY: return kIOReturnBusy;
    case LIBUSB_ERROR_ACCESS: return kIOReturnNotReadable;
    case LIBUSB_ERROR_INVALID_PARAM: return kIOReturnBadArgument;
    case LIBUSB_ERROR_PIPE: return kIOReturnNotResponding;
    case LIBUSB_ERROR_INTERRUPTED: return kIOReturnAborted;
    case LIBUSB_ERROR_NO_MEM: return kIOReturnNoResources;
    case LIBUSB_ERROR_OVERFLOW: return kIOReturnUnderrun;
    default: return kIOReturnError;
  }
}

LibUsbHost::LibUsbHost(Options options) : m_options(options) {
  auto context = std::make_shared<LibUsbContext>();
  int result = libusb_init(&context->context);
  if (result != 0) {
    context->context = nullptr;
    // m_context stays null: watches are still accepted, but they never report anything and no
    // thread starts.
    HostLog(LogLevel::error, std::string("USB is not available, devices are not watched: ") + libusb_error_name(result));
    return;
  }
  m_context = std::move(context);
  // Polling when forced or when libusb lacks hotplug; AddWatch can also switch to it later, and
  // nothing switches it back.
  m_polling = m_options.forcePolling || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG);
  if (m_polling) HostLog(LogLevel::warning, "USB hotplug is not available, the device list is polled every second");
}

LibUsbHost::~LibUsbHost() { Stop(); }

std::shared_ptr<LibUsbHost> LibUsbHost::Shared() {
  // Never destroyed: channels live as long as the process and may be watching at exit.
  static auto* host = new std::shared_ptr<LibUsbHost>(std::make_shared<LibUsbHost>());
  return *host;
}

UsbHost::WatchId LibUsbHost::AddWatch(Watch watch) {
  std::unique_lock lock(m_mutex);
  WatchId id = m_nextId++;
  // The entry is stored even when USB is unavailable or the host is stopped, so RemoveWatch still
  // finds the id.
  auto entry = std::make_unique<WatchEntry>();
  entry->context = m_context;
  entry->watch = std::move(watch);
  // The raw pointer stays valid after m_mutex is dropped, because entries are never erased from
  // m_watches.
  WatchEntry* raw = entry.get();
  m_watches.emplace(id, std::move(entry));
  if (!m_context || m_stopped) return id;
  if (!m_polling) {
    // m_mutex is not held across the registration, whose enumeration runs the watch's callbacks on
    // this thread.
    lock.unlock();
    // Present devices are reported from inside the registration, on this thread.
    int result = libusb_hotplug_register_callback(
        m_context->context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_ENUMERATE, raw->watch.vendor, raw->watch.product, LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, raw,
        &raw->handle);
    lock.lock();
    if (result == 0) {
      std::lock_guard entryLock(raw->mutex);
      // Set under the entry's lock because PollWatch and EndWatch read it under that lock.
      raw->hotplug = true;
    } else {
      // One failed registration switches the whole host to polling; watches already registered
      // keep their hotplug callbacks.
      m_polling = true;
      // Wakes the event thread out of its long wait so it sees the switch.
      libusb_interrupt_event_handler(m_context->context);
      HostLog(LogLevel::warning, std::string("USB hotplug registration failed (") + libusb_error_name(result) +
                                     "), the device list is polled every second");
    }
  }
  if (m_polling) {
    lock.unlock();
    // Reports present devices on this thread before AddWatch returns, as the hotplug enumeration
    // would.
    PollWatch(*raw);
    lock.lock();
  }
  // Started by the first watch on a working host; later calls find it running.
  EnsureThread();
  return id;
}

void LibUsbHost::RemoveWatch(WatchId id) {
  WatchEntry* entry = nullptr;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_watches.find(id);
    if (it == m_watches.end()) return;
    entry = it->second.get();
  }
  // The entry stays in m_watches after it ends, so PollOnce and Stop can still use its pointer.
  EndWatch(*entry);
}

void LibUsbHost::EndWatch(WatchEntry& entry) {
  bool deregister = false;
  {
    std::lock_guard lock(entry.mutex);
    // Read and cleared under the lock, so only one caller deregisters the handle.
    deregister = entry.hotplug;
    entry.hotplug = false;
  }
  // Not under the entry's lock: libusb holds its own lock while it calls back, and the callback
  // takes the entry's.
  if (deregister && m_context) libusb_hotplug_deregister_callback(m_context->context, entry.handle);
  std::lock_guard lock(entry.mutex);
  // Taken under the lock that callbacks hold, so once this is set no callback of the watch runs
  // again.
  entry.active = false;
}

void LibUsbHost::EnsureThread() {
  if (m_thread.joinable()) return;
  // The thread uses this object, so Stop joins it before the host goes away.
  m_thread = std::thread([this] { EventLoop(); });
}

void LibUsbHost::EventLoop() {
  SetCurrentThreadName("ulmo.usbevents");
  while (!m_stop) {
    if (m_polling) {
      PollOnce();
      // Watches registered for hotplug before a later one fell back to polling.
      timeval none{0, 0};
      libusb_handle_events_timeout_completed(m_context->context, &none, nullptr);
      std::unique_lock lock(m_mutex);
      // Waits the poll interval, ending early only when Stop sets the flag and notifies.
      m_wake.wait_for(lock, m_options.pollInterval, [this] { return m_stop.load(); });
      continue;
    }
    // Hotplug events, transfer completions and transfer time-outs all wake this wait (libusb keeps
    // its time-outs on a timer descriptor), and so do Stop and a switch to polling: a short beat
    // would only wake an idle hub ten times a second for nothing.
    timeval timeout{60, 0};
    libusb_handle_events_timeout_completed(m_context->context, &timeout, nullptr);
  }
}

void LibUsbHost::PollOnce() {
  std::vector<WatchEntry*> entries;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [id, entry] : m_watches) {
      // Pointers are copied out so that polling, which runs callbacks, happens without m_mutex.
      entries.push_back(entry.get());
    }
  }
  for (WatchEntry* entry : entries) PollWatch(*entry);
}

void LibUsbHost::PollWatch(WatchEntry& entry) {
  std::lock_guard lock(entry.mutex);
  // Entries fed by hotplug and ended entries are skipped.
  if (!entry.active || entry.hotplug) return;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(m_context->context, &list);
  std::set<std::uint64_t> now;
  std::vector<std::shared_ptr<UsbDevice>> added;
  // An error count skips the loop, so every device known before is reported removed below.
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (descriptor.idVendor != entry.watch.vendor || descriptor.idProduct != entry.watch.product) continue;
    std::uint64_t id = DeviceId(list[i]);
    now.insert(id);
    // Only new ids get a LibUsbDevice, and each one takes its own reference before the list is
    // freed.
    if (!entry.present.count(id)) added.push_back(std::make_shared<LibUsbDevice>(m_context, list[i]));
  }
  // The 1 unreferences every listed device; the LibUsbDevice references survive it.
  if (count >= 0) libusb_free_device_list(list, 1);
  std::vector<std::uint64_t> removed;
  for (std::uint64_t id : entry.present) {
    if (!now.count(id)) removed.push_back(id);
  }
  entry.present = std::move(now);
  // Removals are reported before arrivals, both while the entry's lock is held.
  if (!removed.empty() && entry.watch.removed) entry.watch.removed(std::move(removed));
  if (!added.empty() && entry.watch.added) entry.watch.added(std::move(added));
}

void LibUsbHost::Stop() {
  {
    std::lock_guard lock(m_mutex);
    // A second Stop, such as the destructor's after an explicit one, returns here.
    if (m_stopped) return;
    m_stopped = true;
    m_stop = true;
  }
  // Breaks the event thread out of libusb's event wait; the notify below breaks a polling wait.
  if (m_context) libusb_interrupt_event_handler(m_context->context);
  m_wake.notify_all();
  // Joined before the watches end, so no polling or event handling runs while they are ended.
  if (m_thread.joinable()) m_thread.join();
  std::vector<WatchEntry*> entries;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [id, entry] : m_watches) entries.push_back(entry.get());
  }
  // Ends every watch and deregisters its hotplug callback, so no callback runs after Stop returns.
  for (WatchEntry* entry : entries) EndWatch(*entry);
}

}  // namespace ulmo
