#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/usb/UsbHost.h"

namespace ulmo {

struct LibUsbContext;

// The host side of USB on libusb-1.0. One event thread delivers hotplug arrivals and removals;
// where libusb has no hotplug support (a container without udev) the device list is polled
// instead. A machine without USB at all gives a host that never reports a device.
class LibUsbHost final : public UsbHost {
 public:
  struct Options {
    bool forcePolling = false;  // tests use it to run the polling path on any machine
    std::chrono::milliseconds pollInterval{1000};
  };

  LibUsbHost() : LibUsbHost(Options{}) {}
  explicit LibUsbHost(Options options);
  ~LibUsbHost() override;
  LibUsbHost(const LibUsbHost&) = delete;
  LibUsbHost& operator=(const LibUsbHost&) = delete;

  // The process's host, made on first use and kept for the life of the process.
  static std::shared_ptr<LibUsbHost> Shared();

  WatchId AddWatch(Watch watch) override;
  void RemoveWatch(WatchId id) override;
  // Ends the event thread; later watches deliver nothing. Idempotent.
  void Stop();

  bool Available() const { return m_context != nullptr; }
  bool Polling() const { return m_polling; }
  bool EventThreadRunning() const { return m_thread.joinable(); }

  // libusb's result codes in the host's terms.
  static IOReturn IOReturnFromLibUsb(int code);

  struct WatchEntry;

 private:
  void EnsureThread();
  void EventLoop();
  void PollOnce();
  void PollWatch(WatchEntry& entry);
  void EndWatch(WatchEntry& entry);

  const Options m_options;
  std::shared_ptr<LibUsbContext> m_context;
  std::atomic<bool> m_polling{false};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  // Entries stay until the host is destroyed, so a late libusb callback never meets a freed one.
  std::map<WatchId, std::unique_ptr<WatchEntry>> m_watches;
  WatchId m_nextId = 1;
  std::atomic<bool> m_stop{false};
  bool m_stopped = false;
  std::thread m_thread;
};

}  // namespace ulmo
