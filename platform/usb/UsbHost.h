#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ulmo {

// Result of a USB host call: 0 on success, otherwise one of the codes below. The names are what
// log lines print (IOReturnName), whichever backend produced the code.
using IOReturn = std::int32_t;
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BC);
inline constexpr IOReturn kIOReturnNoResources = static_cast<IOReturn>(0xE00002BE);
inline constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2);
inline constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xE00002C5);
inline constexpr IOReturn kIOReturnNotReadable = static_cast<IOReturn>(0xE00002CA);
inline constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xE00002CD);
inline constexpr IOReturn kIOReturnBusy = static_cast<IOReturn>(0xE00002D5);
inline constexpr IOReturn kIOReturnTimeout = static_cast<IOReturn>(0xE00002D6);
inline constexpr IOReturn kIOReturnNotReady = static_cast<IOReturn>(0xE00002D8);
inline constexpr IOReturn kIOReturnUnderrun = static_cast<IOReturn>(0xE00002E8);
inline constexpr IOReturn kIOReturnAborted = static_cast<IOReturn>(0xE00002EB);
inline constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xE00002ED);
// A bulk transaction that ran out of time inside the USB stack; counted as a time-out too.
inline constexpr IOReturn kUsbTransactionTimeout = static_cast<IOReturn>(0xE0004051);

// The code's constant name for the fourteen codes above (kUsbTransactionTimeout excepted), else
// "Unknown error".
std::string IOReturnName(IOReturn code);
inline bool IsUsbTimeout(IOReturn code) { return code == kIOReturnTimeout || code == kUsbTransactionTimeout; }

struct UsbPipeProperties {
  bool input = false;  // device to host
  std::uint8_t endpointAddress = 0;
  std::uint16_t maxPacketSize = 0;
};

// One interface of an opened device. Holders share it: the interface is given back to the system
// when the last holder lets go, so a write in progress never runs on a released handle.
class UsbInterface {
 public:
  virtual ~UsbInterface() = default;
  virtual std::uint8_t GetInterfaceNumber() const = 0;
  // Claims the interface for this process, detaching a kernel driver that holds it.
  virtual IOReturn Open() = 0;
  virtual IOReturn GetNumEndpoints(std::uint8_t* count) = 0;
  // Pipe references run from 1 to the endpoint count.
  virtual IOReturn GetPipeProperties(std::uint8_t pipeRef, UsbPipeProperties* properties) = 0;
  // One bulk read of at most *size bytes; *size becomes the number received.
  virtual IOReturn ReadPipe(std::uint8_t pipeRef, std::uint8_t* buffer, std::uint32_t* size,
                            std::uint32_t noDataTimeoutMs, std::uint32_t completionTimeoutMs) = 0;
  // One bulk write of all the bytes. `written` (when given) gets how many went out, which a
  // time-out can leave anywhere between none and all.
  virtual IOReturn WritePipe(std::uint8_t pipeRef, const std::uint8_t* bytes, std::uint32_t size,
                             std::uint32_t noDataTimeoutMs, std::uint32_t completionTimeoutMs,
                             std::uint32_t* written = nullptr) = 0;
  // Makes a read that is waiting return soon (as a time-out). A backend whose reads end by their
  // own time-out may do nothing.
  virtual void Interrupt() {}
};

// A matching device as one notification delivers it.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // The same in the arrival and in the removal of one device; never 0.
  virtual std::uint64_t Id() const = 0;
  virtual std::uint16_t ProductId() const = 0;
  // Opens the device. The process keeps one open per physical device: the first holder gets
  // success, a holder while another one has it open gets kIOReturnExclusiveAccess and shares it.
  virtual IOReturn Open() = 0;
  // Every interface of the opened device, none claimed yet.
  virtual std::vector<std::shared_ptr<UsbInterface>> Interfaces() = 0;
};

// Arrival and removal of devices of one vendor and product.
class UsbHost {
 public:
  using WatchId = std::uint64_t;
  struct Watch {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    // Devices that arrived together; the devices present when the watch is added come first. Runs
    // on the host's event thread (or on the caller of AddWatch): it must only hand the work on.
    std::function<void(std::vector<std::shared_ptr<UsbDevice>>)> added;
    // Ids of devices that went away.
    std::function<void(std::vector<std::uint64_t>)> removed;
  };

  virtual ~UsbHost() = default;
  virtual WatchId AddWatch(Watch watch) = 0;
  // Once it returns, neither callback of the watch runs again.
  virtual void RemoveWatch(WatchId id) = 0;
};

}  // namespace ulmo
