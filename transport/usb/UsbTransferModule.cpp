/*
 * Runs the desk USB transport and the machinery both channels share. Device watches feed
 * DeviceAdded and DeviceRemoved on the life-cycle queue. There the interface with the configured
 * number is opened, its endpoints are recorded and one read thread is started. The read loop
 * parses each read and calls back into Control, Packet and Note. A successful handshake claims the
 * channel through OnReceiveConnectionCallback, installs the granted link id and marks the link
 * ready, and SendData writes only for the current link. A monitor chain tagged with a generation
 * sends keep-alives, detects receive timeouts and restarts the read thread. Bumping the generation
 * retires old chains, and callbacks to the owner run on the process-data queue.
 */
#include "transport/usb/UsbTransferModule.h"

#include <cstdio>
#include <utility>

#include "foundation/runtime/Thread.h"
#include "platform/usb/linux/LibUsbHost.h"
#include "transport/usb/HubUsbTransferModule.h"

namespace ulmo {

// The desk submodule gets this class and every other submodule gets the hub variant; the signed
// interface number is reinterpreted as unsigned.
std::unique_ptr<TransferModule> MakeUsbTransferModule(std::int32_t usbInterface, Submodules submodule,
                                                      const std::string& name, UsbModuleOptions options) {
  auto number = static_cast<std::uint32_t>(usbInterface);
  if (submodule == Submodules::UlmoDesk) {
    return std::make_unique<USBTransferModule>(number, submodule, name, std::move(options));
  }
  return std::make_unique<HubUSBTransferModule>(number, submodule, name, std::move(options));
}

USBTransferModule::USBTransferModule(std::uint32_t usbInterface, Submodules submodule, std::string tag,
                                     UsbModuleOptions options)
    : LOG_TAG(std::move(tag)),
      m_submodule(submodule),
      m_mi(usbInterface),
      m_clock(options.clock ? *options.clock : SystemClock::Instance()),
      m_host(options.host ? std::move(options.host) : LibUsbHost::Shared()),
      m_usbProcessDataQueue("com.ulmohub.usbprocessdatadispatchqueue", m_clock),
      m_usbMonitorQueue("com.ulmohub.usbmonitordispatchqueue", m_clock),
      m_lifecycleQueue("com.ulmohub.iodetector", m_clock) {
  // The keep-alive header has a negative type and channel, a 32-byte total and a 4-byte payload
  // for the counter FillKeepAlive writes.
  m_ackHeader.nReserved = 0;
  m_ackHeader.nTotalLen = static_cast<std::int32_t>(kUsbKeepAliveSize);
  m_ackHeader.nDataPriority = 0;
  m_ackHeader.nDataType = -1;
  m_ackHeader.nDataChannel = -1;
  m_ackHeader.nDataLen = 4;
}

USBTransferModule::~USBTransferModule() { Stop(); }

void USBTransferModule::Log(LogLevel level, const std::string& message) const {
  WriteLog(m_submodule, level, message, LOG_TAG);
}

double USBTransferModule::Now() const {
  return std::chrono::duration<double>(m_clock.Wall().time_since_epoch()).count();
}

LinkId USBTransferModule::CurrentLink() const {
  std::lock_guard lock(m_linkMutex);
  return m_link;
}

bool USBTransferModule::ReadThreadRunning() const {
  std::future_status status = std::future_status::ready;
  // Only the life-cycle queue touches the thread; ask there.
  const_cast<SerialQueue&>(m_lifecycleQueue).sync([&] {
    // A thread counts as running until its promise is fulfilled; with no future at all it is
    // reported as not running.
    status = m_readThreadDone.valid() ? m_readThreadDone.wait_for(std::chrono::seconds(0)) : std::future_status::ready;
  });
  return status != std::future_status::ready;
}

std::shared_ptr<UsbInterface> USBTransferModule::HeldInterface() const {
  std::lock_guard lock(m_interfaceMutex);
  return m_interface;
}

void USBTransferModule::StartDeviceNotification() {
  std::lock_guard lock(m_stopMutex);
  // A second call, or any call after Stop, does nothing.
  if (m_stopped || !m_watches.empty()) return;
  // One watch per product id, all with the same vendor id.
  for (std::uint16_t product : pidList) {
    Log(LogLevel::info, "Add notifactio to find " + std::to_string(product));
    UsbHost::Watch watch;
    watch.vendor = vid;
    watch.product = product;
    // The host's thread only hands the work to the life-cycle queue.
    watch.added = [this](std::vector<std::shared_ptr<UsbDevice>> devices) {
      m_lifecycleQueue.async([this, devices = std::move(devices)] { DeviceAdded(devices); });
    };
    watch.removed = [this](std::vector<std::uint64_t> ids) {
      m_lifecycleQueue.async([this, ids = std::move(ids)] { DeviceRemoved(ids); });
    };
    m_watches.push_back(m_host->AddWatch(std::move(watch)));
  }
  // A headset plugged in before the start is attached before Start returns.
  m_lifecycleQueue.sync([] {});
}

void USBTransferModule::DeviceAdded(const std::vector<std::shared_ptr<UsbDevice>>& devices) {
  if (m_stopping) return;
  for (const auto& device : devices) {
    // One headset at a time: the rest of the notification is not looked at.
    if (currentDeviceId != 0) {
      Log(LogLevel::info, "Skip add new device due to a device already in use");
      return;
    }
    std::uint64_t id = device->Id();
    // An id of 0 is also currentDeviceId's value for no device, so such a device is skipped.
    if (id == 0) {
      Log(LogLevel::warning, "Cannot get device id, error: " + IOReturnName(kIOReturnNoDevice));
      continue;
    }
    Log(LogLevel::info, "add device id " + std::to_string(id));
    IOReturn result = device->Open();
    // Exclusive access is accepted like success, so the device is still tried.
    if (result != kIOReturnSuccess && result != kIOReturnExclusiveAccess) {
      Log(LogLevel::warning, "Cannot open device, error " + IOReturnName(result));
      continue;
    }
    std::shared_ptr<UsbInterface> held;
    for (const auto& interface : device->Interfaces()) {
      if (interface->GetInterfaceNumber() != m_mi) continue;
      // Held from here on, even when a step below fails; the read loop then reports the failure.
      held = interface;
      result = interface->Open();
      if (result != kIOReturnSuccess) {
        Log(LogLevel::error, "Cannot open usb interface, error " + IOReturnName(result));
        continue;
      }
      std::uint8_t count = 0;
      result = interface->GetNumEndpoints(&count);
      if (result != kIOReturnSuccess) {
        Log(LogLevel::error, "Cannot get endPointCount, error " + IOReturnName(result));
        continue;
      }
      // Endpoint numbers start at 1; the pipe != 0 test stops the 8-bit counter wrapping to 0 when
      // count is 255.
      for (std::uint8_t pipe = 1; pipe <= count && pipe != 0; ++pipe) {
        UsbPipeProperties properties;
        result = interface->GetPipeProperties(pipe, &properties);
        if (result != kIOReturnSuccess) {
          Log(LogLevel::error, "Cannot get pipe properties, error " + IOReturnName(result));
          continue;
        }
        // maxPackSize ends up as the last pipe's size, and when several pipes share a direction
        // the highest-numbered one wins.
        maxPackSize = properties.maxPacketSize;
        if (!properties.input) {
          outputEndPoint = pipe;
          Log(LogLevel::info, "output maxpackSize " + std::to_string(properties.maxPacketSize));
        } else {
          inputEndPoint = pipe;
          Log(LogLevel::info, "input maxpackSize " + std::to_string(properties.maxPacketSize));
        }
      }
    }
    // Without the wanted interface number this device is skipped and the next one in the
    // notification is tried.
    if (!held) continue;
    {
      std::lock_guard lock(m_interfaceMutex);
      m_interface = held;
    }
    m_device = device;
    StartReadThread();
    // Set only after the thread start, so later notifications skip further devices.
    currentDeviceId = id;
  }
}

void USBTransferModule::DeviceRemoved(const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    Log(LogLevel::info, "Remove device id " + std::to_string(id));
    // Only the device in use is torn down; removal of any other id is just logged.
    if (id == 0 || id != currentDeviceId) continue;
    currentDeviceId = 0;
    // The read thread is joined before the link is given up and the interface released, so the
    // loop never outlives the held interface.
    StopReadThread();
    StopConnectionToClient();
    // A writer still inside a write keeps its own reference; the interface goes when it lets go.
    {
      std::lock_guard lock(m_interfaceMutex);
      m_interface.reset();
    }
    m_device.reset();
  }
}

void USBTransferModule::StartReadThread() {
  // A joinable thread means a loop is or was running, and StopReadThread must join it first.
  if (readUsbThread.joinable()) {
    Log(LogLevel::error, "Cannot start read usb thread");
    return;
  }
  std::shared_ptr<UsbInterface> interface = HeldInterface();
  if (!interface) return;
  runReadUsbThread = true;
  // The new generation tags this thread's monitor chain, and every StopReadThread bumps it so the
  // old chain ends.
  std::uint64_t generation = ++m_generation;
  std::promise<void> done;
  m_readThreadDone = done.get_future();
  // The interface is captured as its own shared pointer, so the loop keeps it alive even after
  // m_interface is reset.
  readUsbThread = std::thread([this, interface, done = std::move(done)]() mutable {
    SetCurrentThreadName("readUsbThread");
    ReadUsbDataLoop(interface);
    done.set_value();
  });
  // Monitoring starts one period after the thread.
  m_usbMonitorQueue.after(kMonitorPeriod, [this, generation] { MonitorConnection(generation); });
}

void USBTransferModule::StopReadThread() {
  runReadUsbThread = false;
  // The monitor chain of this loop ends with it; the next start arms a new one.
  ++m_generation;
  if (!readUsbThread.joinable()) return;
  if (auto interface = HeldInterface()) interface->Interrupt();
  std::uint8_t rounds = 0;
  // Waits without limit, one warning per second, until the loop has set its promise, so the join
  // below does not block.
  while (m_readThreadDone.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    ++rounds;
    Log(LogLevel::warning, "Wait for read and monitor usb thread timeout " + std::to_string(rounds) + ", R true");
  }
  readUsbThread.join();
  // Resetting the future lets ReadThreadRunning report not running.
  m_readThreadDone = {};
  Log(LogLevel::warning, "Wait for read usb thread exit done " + std::to_string(rounds));
}

void USBTransferModule::StopConnectionToClient() {
  Log(LogLevel::info, "StopConnectionToClient");
  GiveUpLink();
}

bool USBTransferModule::ClaimChannel(std::uint32_t replyCode, IOReturn* replyResult) {
  {
    // The pipe is held from the grant until the link is ready: a packet or keep-alive for the new
    // link waits behind the reply the headset waits for.
    std::lock_guard writeLock(m_writeMutex);
    LinkId link = kNoLink;
    // With no owner callback the channel is always granted; otherwise the owner decides and fills
    // in the link id.
    bool granted = !OnReceiveConnectionCallback || OnReceiveConnectionCallback(ConnectionTypes::USB, &link);
    if (!granted) return false;
    {
      std::lock_guard lock(m_linkMutex);
      m_link = link;
    }
    // Wakes senders waiting in SendData for this link to be installed.
    m_linkInstalled.notify_all();
    std::uint8_t reply[kUsbControlRecordSize];
    EncodeUsbControlRecord(UsbControlReply(replyCode), reply);
    IOReturn result = WriteHeld(reply, sizeof reply, nullptr);
    if (replyResult) *replyResult = result;
    // Ready is set even when the reply write failed; that result only goes back through
    // replyResult.
    isConnecionToClientReady = true;
  }
  // Posted after the write mutex is released, behind any packets already queued for the owner.
  m_usbProcessDataQueue.async([this] {
    if (OnConnectionStateChangedCallback) OnConnectionStateChangedCallback(true);
  });
  return true;
}

void USBTransferModule::GiveUpLink() {
  // Only a link that owned the channel is reported and released: another transport may hold it.
  if (!isConnecionToClientReady.exchange(false)) return;
  // Released at once, so the headset's next handshake finds the channel free; the owner hears of
  // the end after the packets the link delivered.
  if (OnReceiveConnectionCallback) OnReceiveConnectionCallback(ConnectionTypes::NONE, nullptr);
  m_usbProcessDataQueue.async([this] {
    if (OnConnectionStateChangedCallback) OnConnectionStateChangedCallback(false);
  });
}

void USBTransferModule::SendData(const std::uint8_t* bytes, std::size_t length, LinkId link) {
  // Stamped before the link check, so even a dropped send defers the next keep-alive.
  m_lastSendCounter = Now();
  {
    std::unique_lock lock(m_linkMutex);
    // Links are numbered upwards: a newer one was just granted and is being put in place.
    m_linkInstalled.wait_for(lock, std::chrono::milliseconds(kPipeTimeoutMs),
                             [&] { return link <= m_link || m_stopping; });
    // After the wait, a link older than m_link, or one still not installed at timeout or stop, is
    // dropped; the drop is logged once per link id.
    if (link != m_link) {
      if (m_droppedLink != link) {
        m_droppedLink = link;
        Log(LogLevel::info, "Drop packets queued for another USB link");
      }
      return;
    }
  }
  WriteData(bytes, length);
}

void USBTransferModule::WriteData(const std::uint8_t* bytes, std::size_t length) { WritePipe(bytes, length); }

IOReturn USBTransferModule::WriteHeld(const std::uint8_t* bytes, std::size_t length, std::uint32_t* written) {
  if (written) *written = 0;
  // The pipe write takes a 32-bit length, so longer buffers are refused.
  if (length > UINT32_MAX) return kIOReturnBadArgument;
  std::shared_ptr<UsbInterface> interface = HeldInterface();
  if (!interface) return kIOReturnNotOpen;
  // Callers hold m_writeMutex, as WriteRaw, WritePipe and ClaimChannel do.
  return interface->WritePipe(outputEndPoint, bytes, static_cast<std::uint32_t>(length), kPipeTimeoutMs,
                              kPipeTimeoutMs, written);
}

IOReturn USBTransferModule::WriteRaw(const std::uint8_t* bytes, std::size_t length) {
  std::lock_guard lock(m_writeMutex);
  return WriteHeld(bytes, length, nullptr);
}

IOReturn USBTransferModule::WritePipe(const std::uint8_t* bytes, std::size_t length) {
  IOReturn result;
  std::uint32_t written = 0;
  {
    std::lock_guard lock(m_writeMutex);
    // Checked with the pipe held, so a link being set up is ready (its reply written) by now.
    if (!isConnecionToClientReady) {
      Log(LogLevel::warning, "Connect is no ready!!");
      return kIOReturnNotOpen;
    }
    result = WriteHeld(bytes, length, &written);
  }
  // Not-open results, from a link that is not ready or a missing interface, are returned without
  // further logging.
  if (result == kIOReturnSuccess || result == kIOReturnNotOpen) return result;
  if (IsUsbTimeout(result)) {
    // A timeout before any byte went out leaves the framing intact, so the link is kept.
    if (written == 0) return result;
    // The headset reads packets back to back: after a cut one every later packet is misframed.
    Log(LogLevel::error, "Write to usb timed out after " + std::to_string(written) + " of " + std::to_string(length) +
                             " bytes, the link is restarted");
    // The current generation is captured so that a detach or an earlier restart makes this request
    // do nothing.
    std::uint64_t generation = m_generation;
    m_lifecycleQueue.async([this, generation] { RestartConnection(generation); });
    return result;
  }
  std::uint64_t suppressed = 0;
  // Other failures are logged within the write budget; the first line logged after a held-back
  // spell reports how many were dropped.
  if (m_writeErrorBudget.Take(Now(), &suppressed)) {
    if (suppressed > 0) Log(LogLevel::error, std::to_string(suppressed) + " more failed writes to usb were not logged");
    Log(LogLevel::error, "Write data to usb failed, error " + IOReturnName(result));
  }
  return result;
}

IOReturn USBTransferModule::WriteControlReply(std::uint32_t code) {
  std::uint8_t reply[kUsbControlRecordSize];
  EncodeUsbControlRecord(UsbControlReply(code), reply);
  return WriteRaw(reply, sizeof reply);
}

// Allows m_burst lines per one-second window, with a negative window start meaning none yet. With
// a burst of 5, calls 6 to 9 in a window return false, and the next window's first call reports 4
// suppressed.
bool USBTransferModule::LineBudget::Take(double now, std::uint64_t* suppressed) {
  std::lock_guard lock(m_mutex);
  *suppressed = 0;
  if (m_window < 0 || now - m_window >= 1.0) {
    m_window = now;
    m_inWindow = 0;
  }
  if (++m_inWindow > m_burst) {
    ++m_held;
    return false;
  }
  *suppressed = std::exchange(m_held, 0);
  return true;
}

void USBTransferModule::FillKeepAlive(std::uint8_t* buffer) const {
  EncodeTransferHeader(m_ackHeader, buffer);
  // The counter goes little-endian into the 4 payload bytes after the header.
  std::uint32_t index = m_ackIndex;
  for (int i = 0; i < 4; ++i) buffer[kTransferHeaderSize + i] = static_cast<std::uint8_t>(index >> (8 * i));
}

void USBTransferModule::Control(const UsbControlRecord& record) {
  switch (record.code) {
    // The lookup is answered with 21 at once, without touching the link.
    case 20: {
      IOReturn result = WriteControlReply(21);
      Log(LogLevel::info, "Return connect lookup res " + std::to_string(result));
      return;
    }
    case 1: {
      // The headset hears of success only when the channel is really its.
      IOReturn result = kIOReturnSuccess;
      if (!ClaimChannel(2, &result)) {
        LimitedWarning(LogLevel::warning, "Connect request refused, the channel is held by another transport");
        return;
      }
      Log(LogLevel::info, "Return connect request res " + std::to_string(result));
      return;
    }
    default:
      LimitedWarning(LogLevel::warning, "Unrecognized header: " + std::to_string(record.code));
  }
}

void USBTransferModule::Packet(const TRANSFER_HEADER_Cpps& header, const std::uint8_t* payload) {
  DeliverUsbPacket(header, payload);
}

void USBTransferModule::Note(LogLevel level, const std::string& message) {
  // Warnings and errors from the parsers share the rate budget, while info lines are always
  // logged.
  if (level == LogLevel::error || level == LogLevel::warning) {
    LimitedWarning(level, message);
  } else {
    Log(level, message);
  }
}

void USBTransferModule::LimitedWarning(LogLevel level, const std::string& message) {
  std::uint64_t suppressed = 0;
  // Over the budget the line is dropped and counted, and the count is logged before the next
  // warning that gets through.
  if (!m_warningBudget.Take(Now(), &suppressed)) return;
  if (suppressed > 0) {
    Log(LogLevel::warning, std::to_string(suppressed) + " more warnings about received USB data were not logged");
  }
  Log(level, message);
}

void USBTransferModule::DeliverUsbPacket(const TRANSFER_HEADER_Cpps& header, const std::uint8_t* payload) {
  // The payload is copied because the parser's buffer is valid only during this call and is reused
  // by the next read.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(payload, payload + header.nDataLen);
  m_usbProcessDataQueue.async([this, type = header.nDataType, channel = header.nDataChannel, bytes] {
    if (OnTransferServerDataCallback) {
      OnTransferServerDataCallback(type, channel, bytes->data(), static_cast<std::int32_t>(bytes->size()));
    }
  });
}

void USBTransferModule::ReadUsbDataLoop(const std::shared_ptr<UsbInterface>& interface) {
  RunReadLoop(*interface,
              {"Start read usb data", LogLevel::error,
               "Read timeout limit reach, switch connection statue wait status"},
              [this](const std::uint8_t* data, std::size_t length) {
                // An empty read does not reset the loop's timeout count.
                if (length == 0) return false;
                ParseDeskUsbRead(data, length, *this);
                return true;
              });
}

void USBTransferModule::RunReadLoop(UsbInterface& interface, const LoopTexts& texts,
                                    const std::function<bool(const std::uint8_t*, std::size_t)>& takeApart) {
  Log(LogLevel::info, texts.start);
  std::vector<std::uint8_t> buffer(kUsbReadSize);
  unsigned timeouts = 0;
  // What waited in the pipe belongs to an earlier link.
  for (int drained = 0; drained < kDrainReadLimit && runReadUsbThread; ++drained) {
    std::uint32_t size = kUsbReadSize;
    if (interface.ReadPipe(inputEndPoint, buffer.data(), &size, kPipeTimeoutMs, kPipeTimeoutMs) != kIOReturnSuccess) {
      break;
    }
  }
  while (runReadUsbThread) {
    std::uint32_t size = kUsbReadSize;
    IOReturn result = interface.ReadPipe(inputEndPoint, buffer.data(), &size, kPipeTimeoutMs, kPipeTimeoutMs);
    if (!runReadUsbThread) break;
    // Timeouts count only while the link is ready. Reaching kReadTimeoutLimit consecutive ones
    // gives up the link but keeps the thread reading. The equality test fires once, since the
    // count restarts after the link is gone.
    if (IsUsbTimeout(result)) {
      if (!isConnecionToClientReady) {
        timeouts = 0;
      } else if (++timeouts == kReadTimeoutLimit) {
        Log(texts.timeoutLevel, texts.timeoutLimit);
        GiveUpLink();
      }
      continue;
    }
    if (result != kIOReturnSuccess) {
      Log(LogLevel::error, "Read data from usb failed, error " + IOReturnName(result));
      // Any other read error ends this loop; only a later StartReadThread runs another.
      runReadUsbThread = false;
      GiveUpLink();
      break;
    }
    // Reads are capped at the buffer size even if the pipe reports more.
    if (takeApart(buffer.data(), std::min<std::size_t>(size, kUsbReadSize))) timeouts = 0;
  }
  // Zero stamps mean nothing yet, which the monitor treats as no timeout and no keep-alive due.
  m_lastRecvCounter = 0;
  m_lastSendCounter = 0;
  Log(LogLevel::info, "ReadUsbDataLoop exit");
}

void USBTransferModule::MonitorConnection(std::uint64_t generation) {
  if (m_stopping || generation != m_generation) return;
  if (isConnecionToClientReady) {
    double now = Now();
    double lastReceived = m_lastRecvCounter;
    bool timedOut = lastReceived != 0 && now - lastReceived >= kReceiveTimeoutSeconds;
    if (timedOut) {
      char text[128];
      std::snprintf(text, sizeof text, "Last data received data time %.3f Timeout detected %.3f", lastReceived,
                    now - lastReceived);
      Log(LogLevel::error, text);
    }
    double lastSent = m_lastSendCounter;
    if (lastSent != 0 && now - lastSent >= kKeepAliveIdleSeconds) {
      ++m_ackIndex;  // unsigned: wraps after 2^32 keep-alives
      std::uint8_t keepAlive[kUsbKeepAliveSize];
      FillKeepAlive(keepAlive);
      // The keep-alive goes through SendData for the current link, so it waits on the link and
      // stamps the send time like any packet.
      SendData(keepAlive, sizeof keepAlive, CurrentLink());
    }
    // A timeout ends this chain; the restart starts a read thread that arms a new one.
    if (timedOut) {
      m_lifecycleQueue.async([this, generation] { RestartConnection(generation); });
      return;
    }
  }
  // Otherwise, including while not ready, the chain re-arms itself.
  m_usbMonitorQueue.after(kMonitorPeriod, [this, generation] { MonitorConnection(generation); });
}

void USBTransferModule::RestartConnection(std::uint64_t generation) {
  // A detach or another restart since the chain asked for it has already dealt with the link.
  if (m_stopping || generation != m_generation) return;
  // The old loop is joined before the link is released, and the new loop drains stale reads before
  // parsing.
  StopReadThread();
  StopConnectionToClient();
  StartReadThread();
}

void USBTransferModule::Stop() {
  std::lock_guard lock(m_stopMutex);
  // Guarded by m_stopMutex and the flag, so both the hub destructor and the base destructor can
  // call it.
  if (m_stopped) return;
  m_stopped = true;
  m_stopping = true;
  // Watches go first so no new device work is queued, and the sync then runs behind any device
  // work already queued.
  for (UsbHost::WatchId id : m_watches) m_host->RemoveWatch(id);
  m_lifecycleQueue.sync([this] {
    StopReadThread();
    // The link is dropped here without calling the owner's callbacks.
    isConnecionToClientReady = false;
    currentDeviceId = 0;
    {
      std::lock_guard interfaceLock(m_interfaceMutex);
      m_interface.reset();
    }
    m_device.reset();
  });
  {
    // Taking and releasing the link mutex before notifying ensures a sender between its predicate
    // check and its wait sees m_stopping.
    std::lock_guard linkLock(m_linkMutex);
  }
  m_linkInstalled.notify_all();
  // The queues are stopped only after the read thread is joined and the device is released.
  m_lifecycleQueue.Stop();
  m_usbMonitorQueue.Stop();
  m_usbProcessDataQueue.Stop();
}

}  // namespace ulmo
