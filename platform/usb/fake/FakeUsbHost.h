/*
 * Test doubles for the USB host interfaces. FakeUsbInterface serves reads from a queue the test
 * fills and keeps every write, with a gate that can hold writers back to test concurrency and
 * release order. All of its state sits under one mutex and condition variable, and every change
 * notifies, so the Wait helpers and a blocked ReadPipe all recheck together. FakeUsbDevice hands
 * out fixed interfaces and answers Open the way a shared real open does. FakeUsbHost keeps maps of
 * present devices and watches, gathers callbacks under its lock and runs them after releasing it,
 * on the caller's thread.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/UsbHost.h"

namespace ulmo {

// An interface whose reads are scripted and whose writes are recorded. A read with nothing
// scripted waits until something is, or until Interrupt (then it gives a time-out).
class FakeUsbInterface final : public UsbInterface {
 public:
  // One scripted read outcome; with a result other than success the bytes are still copied into
  // the buffer, but the reported size is 0.
  struct Read {
    IOReturn result = kIOReturnSuccess;
    std::vector<std::uint8_t> bytes;
  };

  explicit FakeUsbInterface(std::uint8_t number, std::vector<UsbPipeProperties> pipes = DefaultPipes())
      : m_number(number), m_pipes(std::move(pipes)) {}

  // Pipe reference 1 is the outgoing endpoint and reference 2 the incoming one, since
  // GetPipeProperties indexes this list from 1.
  static std::vector<UsbPipeProperties> DefaultPipes() { return {{false, 0x01, 512}, {true, 0x81, 512}}; }

  // Scripting, from the test.
  void ScriptRead(std::vector<std::uint8_t> bytes) { Push({kIOReturnSuccess, std::move(bytes)}); }
  // Each repetition queues a separate empty read, so times = 3 makes the next three reads fail
  // with the result.
  void ScriptResult(IOReturn result, std::size_t times = 1) {
    for (std::size_t i = 0; i < times; ++i) Push({result, {}});
  }
  void Push(Read read) {
    std::lock_guard lock(m_mutex);
    m_reads.push_back(std::move(read));
    // Wakes a ReadPipe waiting for data and any WaitIdle watching the queue.
    m_cv.notify_all();
  }
  // Waits until every scripted read was taken and handled: the reader is back waiting for more.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(m_mutex);
    // False when the limit passes first; the reader must have re-entered ReadPipe, because only
    // ReadPipe sets m_readerWaiting.
    return m_cv.wait_for(lock, limit, [&] { return m_reads.empty() && m_readerWaiting; });
  }
  // The next write's result; `written` (none: all when it succeeds, none otherwise) is how many
  // of its bytes it reports sent.
  void ScriptWriteResult(IOReturn result, std::optional<std::uint32_t> written = std::nullopt) {
    std::lock_guard lock(m_mutex);
    // Results are used one per write in queue order; writes beyond the queue succeed in full.
    m_writeResults.push_back({result, written});
  }
  // Writes wait at the gate until it opens again.
  void CloseWriteGate() {
    std::lock_guard lock(m_mutex);
    // Only writes that arrive later are held; one already past the gate finishes.
    m_gateClosed = true;
  }
  // Notifies under the lock: the writer it releases may drop the last reference to this interface.
  void OpenWriteGate() {
    std::lock_guard lock(m_mutex);
    m_gateClosed = false;
    m_cv.notify_all();
  }
  bool WaitForWriteAtGate(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(m_mutex);
    // Counts writers blocked at the gate right now, so this returns as soon as one has arrived,
    // before it is released.
    return m_cv.wait_for(lock, limit, [&] { return m_writersAtGate > 0; });
  }
  std::vector<std::vector<std::uint8_t>> Writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
  }
  std::size_t WriteCount() const {
    std::lock_guard lock(m_mutex);
    return m_writes.size();
  }
  // The highest number of WritePipe calls inside at once, counting those held at the gate.
  int MostConcurrentWrites() const {
    std::lock_guard lock(m_mutex);
    return m_mostWriters;
  }
  void SetOpenResult(IOReturn result) { m_openResult = result; }
  void SetEndpointCountResult(IOReturn result) { m_endpointResult = result; }
  bool Opened() const { return m_opened; }

  std::uint8_t GetInterfaceNumber() const override { return m_number; }
  IOReturn Open() override {
    // Only a successful Open marks the interface opened; a scripted failure leaves Opened false.
    if (m_openResult == kIOReturnSuccess) m_opened = true;
    return m_openResult;
  }
  IOReturn GetNumEndpoints(std::uint8_t* count) override {
    *count = static_cast<std::uint8_t>(m_pipes.size());
    return m_endpointResult;
  }
  IOReturn GetPipeProperties(std::uint8_t pipeRef, UsbPipeProperties* properties) override {
    // Pipe references are 1-based; 0 and anything past the list are rejected.
    if (pipeRef == 0 || pipeRef > m_pipes.size()) return kIOReturnBadArgument;
    *properties = m_pipes[pipeRef - 1];
    return kIOReturnSuccess;
  }
  IOReturn ReadPipe(std::uint8_t, std::uint8_t* buffer, std::uint32_t* size, std::uint32_t, std::uint32_t) override {
    std::unique_lock lock(m_mutex);
    // Marked waiting only when nothing is queued on entry, so WaitIdle cannot succeed while a read
    // is about to be served.
    m_readerWaiting = m_reads.empty();
    m_cv.notify_all();
    // A queued read takes priority over an interrupt: the interrupt counts only when the queue is
    // empty, and it is then cleared, ending exactly one wait.
    m_cv.wait(lock, [&] { return !m_reads.empty() || m_interrupted; });
    m_readerWaiting = false;
    if (m_reads.empty()) {
      m_interrupted = false;
      *size = 0;
      m_cv.notify_all();
      return kIOReturnTimeout;
    }
    Read read = std::move(m_reads.front());
    m_reads.pop_front();
    // Extra scripted bytes are dropped: a 10-byte read into a 4-byte buffer copies 4, and the
    // other 6 go with the popped entry.
    std::size_t n = std::min<std::size_t>(*size, read.bytes.size());
    if (n > 0) std::memcpy(buffer, read.bytes.data(), n);
    *size = read.result == kIOReturnSuccess ? static_cast<std::uint32_t>(n) : 0;
    m_cv.notify_all();
    return read.result;
  }
  IOReturn WritePipe(std::uint8_t, const std::uint8_t* bytes, std::uint32_t size, std::uint32_t,
                     std::uint32_t, std::uint32_t* written) override {
    std::unique_lock lock(m_mutex);
    // The pre-increment counts this writer before comparing, so two overlapping writes record 2.
    m_mostWriters = std::max(m_mostWriters, ++m_writers);
    ++m_writersAtGate;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return !m_gateClosed; });
    --m_writersAtGate;
    // The bytes are recorded whatever result is scripted, so a failed write still shows up in
    // Writes.
    m_writes.emplace_back(bytes, bytes + size);
    WriteResult scripted{kIOReturnSuccess, std::nullopt};
    if (!m_writeResults.empty()) {
      scripted = m_writeResults.front();
      m_writeResults.pop_front();
    }
    // An explicit count overrides the default: ScriptWriteResult(kIOReturnTimeout, 3) on an 8-byte
    // write returns the time-out with 3 reported written; without the count it reports 0, and a
    // success reports 8.
    if (written) *written = scripted.written.value_or(scripted.result == kIOReturnSuccess ? size : 0);
    --m_writers;
    return scripted.result;
  }
  void Interrupt() override {
    std::lock_guard lock(m_mutex);
    // The flag stays set until a read that finds the queue empty takes it, whether that read is
    // waiting now or comes later.
    m_interrupted = true;
    m_cv.notify_all();
  }

 private:
  const std::uint8_t m_number;
  const std::vector<UsbPipeProperties> m_pipes;
  IOReturn m_openResult = kIOReturnSuccess;
  IOReturn m_endpointResult = kIOReturnSuccess;
  bool m_opened = false;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Read> m_reads;
  bool m_interrupted = false;
  bool m_readerWaiting = false;
  struct WriteResult {
    IOReturn result;
    std::optional<std::uint32_t> written;
  };
  std::deque<WriteResult> m_writeResults;
  std::vector<std::vector<std::uint8_t>> m_writes;
  bool m_gateClosed = false;
  int m_writersAtGate = 0;
  int m_writers = 0;
  int m_mostWriters = 0;
};

class FakeUsbDevice final : public UsbDevice {
 public:
  FakeUsbDevice(std::uint64_t id, std::uint16_t product, std::vector<std::shared_ptr<FakeUsbInterface>> interfaces)
      : m_id(id), m_product(product), m_interfaces(std::move(interfaces)) {}

  // A headset as it appears to the hub: interfaces 3 (desk) and 4 (hub).
  static std::shared_ptr<FakeUsbDevice> Headset(std::uint64_t id, std::uint16_t product = 0x034B) {
    return std::make_shared<FakeUsbDevice>(
        id, product,
        std::vector<std::shared_ptr<FakeUsbInterface>>{std::make_shared<FakeUsbInterface>(3),
                                                       std::make_shared<FakeUsbInterface>(4)});
  }

  // Null when no interface has that number.
  std::shared_ptr<FakeUsbInterface> Interface(std::uint8_t number) const {
    for (auto& interface : m_interfaces) {
      if (interface->GetInterfaceNumber() == number) return interface;
    }
    return nullptr;
  }
  void SetOpenResult(IOReturn result) { m_openResult = result; }
  int OpenCount() const { return m_opens; }

  std::uint64_t Id() const override { return m_id; }
  std::uint16_t ProductId() const override { return m_product; }
  IOReturn Open() override {
    std::lock_guard lock(m_mutex);
    // A scripted failure returns before counting, so only opens that get past it increment
    // m_opens.
    if (m_openResult != kIOReturnSuccess) return m_openResult;
    // The first open succeeds and every later one gets kIOReturnExclusiveAccess, as
    // UsbDevice::Open describes for a shared open.
    return m_opens++ == 0 ? kIOReturnSuccess : kIOReturnExclusiveAccess;
  }
  std::vector<std::shared_ptr<UsbInterface>> Interfaces() override {
    // The same interface objects come back on every call, so what the test scripts is what the
    // code under test uses.
    return {m_interfaces.begin(), m_interfaces.end()};
  }

 private:
  const std::uint64_t m_id;
  const std::uint16_t m_product;
  const std::vector<std::shared_ptr<FakeUsbInterface>> m_interfaces;
  std::mutex m_mutex;
  IOReturn m_openResult = kIOReturnSuccess;
  int m_opens = 0;
};

// Devices arrive and leave when the test says so; callbacks run on the test's thread.
class FakeUsbHost final : public UsbHost {
 public:
  // Devices present before a watch is added are reported to it at once.
  void Plug(std::vector<std::shared_ptr<UsbDevice>> devices) {
    // Callbacks are gathered under the lock and run after it is released, so a callback can call
    // into the host without deadlocking.
    std::vector<std::pair<Watch, std::vector<std::shared_ptr<UsbDevice>>>> calls;
    {
      std::lock_guard lock(m_mutex);
      // A device already present under the same id is replaced.
      for (auto& device : devices) m_present[device->Id()] = device;
      for (auto& [id, watch] : m_watches) {
        // Each watch receives only the devices of its own product, as one batch.
        auto matching = Matching(watch, devices);
        if (!matching.empty()) calls.emplace_back(watch, std::move(matching));
      }
    }
    for (auto& [watch, matching] : calls) watch.added(std::move(matching));
  }
  void Plug(std::shared_ptr<UsbDevice> device) { Plug(std::vector<std::shared_ptr<UsbDevice>>{std::move(device)}); }
  void Unplug(std::vector<std::uint64_t> ids) {
    std::vector<std::pair<Watch, std::vector<std::uint64_t>>> calls;
    {
      std::lock_guard lock(m_mutex);
      std::map<std::uint16_t, std::vector<std::uint64_t>> byProduct;
      for (std::uint64_t id : ids) {
        auto it = m_present.find(id);
        // Ids that are not present are skipped, so unplugging twice reports the removal only once.
        if (it == m_present.end()) continue;
        // The product is read before the entry is erased: Unplug({7, 9}) with only 7 present, as
        // product 0x034B, gives every watch on that product the list {7}.
        byProduct[it->second->ProductId()].push_back(id);
        m_present.erase(it);
      }
      for (auto& [id, watch] : m_watches) {
        auto it = byProduct.find(watch.product);
        if (it != byProduct.end()) calls.emplace_back(watch, it->second);
      }
    }
    for (auto& [watch, removed] : calls) watch.removed(removed);
  }
  void Unplug(std::uint64_t id) { Unplug(std::vector<std::uint64_t>{id}); }
  std::size_t WatchCount() const {
    std::lock_guard lock(m_mutex);
    return m_watches.size();
  }

  WatchId AddWatch(Watch watch) override {
    std::vector<std::shared_ptr<UsbDevice>> present;
    WatchId id = 0;
    {
      std::lock_guard lock(m_mutex);
      // Ids start at 1 and are not reused.
      id = m_nextId++;
      m_watches[id] = watch;
      for (auto& [deviceId, device] : m_present) present.push_back(device);
      // Present devices come in id order, since m_present is an ordered map.
      present = Matching(watch, present);
    }
    // The initial report runs on the caller's thread after the lock is dropped, before AddWatch
    // returns the id.
    if (!present.empty() && watch.added) watch.added(std::move(present));
    return id;
  }
  void RemoveWatch(WatchId id) override {
    std::lock_guard lock(m_mutex);
    // An unknown id erases nothing.
    m_watches.erase(id);
  }

 private:
  // Only the product id is compared; the vendor is not.
  static std::vector<std::shared_ptr<UsbDevice>> Matching(const Watch& watch,
                                                          const std::vector<std::shared_ptr<UsbDevice>>& devices) {
    std::vector<std::shared_ptr<UsbDevice>> out;
    for (auto& device : devices) {
      if (device->ProductId() == watch.product) out.push_back(device);
    }
    return out;
  }

  mutable std::mutex m_mutex;
  std::map<WatchId, Watch> m_watches;
  std::map<std::uint64_t, std::shared_ptr<UsbDevice>> m_present;
  WatchId m_nextId = 1;
};

}  // namespace ulmo
