#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/Log.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/SerialQueue.h"
#include "platform/usb/UsbHost.h"
#include "transport/TransferHeader.h"
#include "transport/TransferModule.h"
#include "transport/usb/UsbReadParser.h"

namespace ulmo {

struct UsbModuleOptions {
  std::shared_ptr<UsbHost> host;  // none: the process's libusb host
  Clock* clock = nullptr;         // for time stamps and the monitor's pacing; none: system clock
  // The hub channel's lookup reply, from the channel's owner; none: the default name.
  std::function<std::optional<std::string>()> serverName;
};

// The channel's USB transport: the hub variant unless the submodule is UlmoDesk.
std::unique_ptr<TransferModule> MakeUsbTransferModule(std::int32_t usbInterface, Submodules submodule,
                                                      const std::string& name, UsbModuleOptions options = {});

// The USB transport of one channel: watches the headset's two products, takes the one interface
// it was built for, runs the control handshake and the read loop, and keeps the link alive.
//
// Threads: one serial life-cycle queue runs attach, detach and restart; the read thread parses
// reads; the processing queue delivers packets and link reports to the owner; the monitor queue
// paces keep-alives and notices silence. Writers and the reader hold the interface by shared
// ownership, so a detach never leaves a write on a released interface.
class USBTransferModule : public TransferModule, protected UsbReadSink {
 public:
  static constexpr std::uint16_t vid = 0x0BB4;
  static constexpr std::uint16_t pidList[2] = {0x034B, 0x0352};
  static constexpr std::uint32_t kPipeTimeoutMs = 200;
  static constexpr unsigned kReadTimeoutLimit = 16;
  static constexpr std::chrono::milliseconds kMonitorPeriod{300};
  static constexpr double kReceiveTimeoutSeconds = 1.0;
  static constexpr double kKeepAliveIdleSeconds = 0.2;
  // Reads taken by the drain before a loop at most; a headset that keeps sending is not allowed
  // to hold the loop in the drain for ever.
  static constexpr int kDrainReadLimit = 64;
  // Failed packet writes logged a second at most; a stalled endpoint fails every packet.
  static constexpr std::uint64_t kWriteErrorBurst = 3;

  USBTransferModule(std::uint32_t usbInterface, Submodules submodule, std::string tag, UsbModuleOptions options = {});
  ~USBTransferModule() override;

  ConnectionTypes Type() const override { return ConnectionTypes::USB; }
  void Start() override { StartDeviceNotification(); }
  void SendData(const std::uint8_t* bytes, std::size_t length, LinkId link) override;
  void Stop() override;

  static std::string IOReturnName(IOReturn code) { return ulmo::IOReturnName(code); }
  // The 32-byte keep-alive with the current m_ackIndex.
  void FillKeepAlive(std::uint8_t* buffer) const;

  // For tests.
  bool IsReady() const { return isConnecionToClientReady; }
  std::uint64_t CurrentDeviceId() const { return currentDeviceId; }
  LinkId CurrentLink() const;
  // Runs everything queued on the life-cycle queue so far.
  void SyncLifecycle() { m_lifecycleQueue.sync([] {}); }
  void SyncProcessing() { m_usbProcessDataQueue.sync([] {}); }
  void SyncMonitor() { m_usbMonitorQueue.sync([] {}); }
  // Monitor runs armed and not yet due.
  std::size_t PendingMonitorRuns() const { return m_usbMonitorQueue.Pending(); }
  std::uint32_t AckIndex() const { return m_ackIndex; }
  bool ReadThreadRunning() const;

 protected:
  void StartDeviceNotification();
  void DeviceAdded(const std::vector<std::shared_ptr<UsbDevice>>& devices);
  void DeviceRemoved(const std::vector<std::uint64_t>& ids);
  void StartReadThread();
  void StopReadThread();
  void StopConnectionToClient();
  virtual void ReadUsbDataLoop(const std::shared_ptr<UsbInterface>& interface);
  void MonitorConnection(std::uint64_t generation);
  void RestartConnection(std::uint64_t generation);
  void WriteData(const std::uint8_t* bytes, std::size_t length);
  // One bulk write of a packet of the ready link. Failures other than a time-out are logged (a
  // few a second, the rest counted); a time-out that leaves part of the packet on the wire
  // restarts the link, whose stream can no longer be framed.
  IOReturn WritePipe(const std::uint8_t* bytes, std::size_t length);
  // One bulk write whose result the caller reports (the handshake replies).
  IOReturn WriteRaw(const std::uint8_t* bytes, std::size_t length);
  IOReturn WriteControlReply(std::uint32_t code);

  // What the desk channel's parse finds (the hub module replaces the control and receive steps).
  bool Ready() const override { return isConnecionToClientReady; }
  void Control(const UsbControlRecord& record) override;
  void Packet(const TRANSFER_HEADER_Cpps& header, const std::uint8_t* payload) override;
  void ClearReceived() override { m_lastRecvCounter = 0; }
  void MarkReceived() override { m_lastRecvCounter = Now(); }
  void Note(LogLevel level, const std::string& message) override;

  // The loop both channels share; `takeApart` handles one successful read and says whether it
  // ends a run of time-outs.
  struct LoopTexts {
    const char* start;
    LogLevel timeoutLevel;
    const char* timeoutLimit;
  };
  void RunReadLoop(UsbInterface& interface, const LoopTexts& texts,
                   const std::function<bool(const std::uint8_t*, std::size_t)>& takeApart);
  // Claims the channel for a new link and, when it was granted, writes the connect reply (code
  // `replyCode`) before anything else can reach the pipe; only then is the link ready and the
  // owner told. False when the channel was refused (no reply is written).
  bool ClaimChannel(std::uint32_t replyCode, IOReturn* replyResult);
  // Ends the ready state; the owner hears of it and the channel is released only when the link
  // owned it.
  void GiveUpLink();
  void DeliverUsbPacket(const TRANSFER_HEADER_Cpps& header, const std::uint8_t* payload);
  // Warnings and errors about what the headset sent: a headset that the channel refused may repeat
  // them without end, so at most kWarningBurst a second reach the log.
  void LimitedWarning(LogLevel level, const std::string& message);
  static constexpr std::uint64_t kWarningBurst = 10;
  double Now() const;
  void Log(LogLevel level, const std::string& message) const;

  const std::string LOG_TAG;
  const Submodules m_submodule;
  const std::uint32_t m_mi;
  Clock& m_clock;
  const std::shared_ptr<UsbHost> m_host;

  std::atomic<bool> runReadUsbThread{false};
  std::atomic<bool> isConnecionToClientReady{false};
  std::atomic<std::uint8_t> outputEndPoint{0};
  std::atomic<std::uint8_t> inputEndPoint{0};
  std::atomic<std::uint16_t> maxPackSize{0};
  std::atomic<std::uint64_t> currentDeviceId{0};
  std::atomic<double> m_lastRecvCounter{0};
  std::atomic<double> m_lastSendCounter{0};
  std::atomic<std::uint32_t> m_ackIndex{0};
  TRANSFER_HEADER_Cpps m_ackHeader;

 private:
  // Lines of one kind let through a second at most; the rest are counted, and the count goes out
  // with the next line let through.
  class LineBudget {
   public:
    explicit LineBudget(std::uint64_t burst) : m_burst(burst) {}
    // True when a line may be logged at `now` (seconds); `suppressed` gets how many were held
    // back since the last one that was.
    bool Take(double now, std::uint64_t* suppressed);

   private:
    const std::uint64_t m_burst;
    std::mutex m_mutex;
    double m_window = -1;
    std::uint64_t m_inWindow = 0;
    std::uint64_t m_held = 0;
  };

  std::shared_ptr<UsbInterface> HeldInterface() const;
  // A bulk write with the output pipe already held (m_writeMutex).
  IOReturn WriteHeld(const std::uint8_t* bytes, std::size_t length, std::uint32_t* written);

  // Life-cycle queue only.
  std::shared_ptr<UsbDevice> m_device;
  std::thread readUsbThread;
  std::future<void> m_readThreadDone;
  std::vector<UsbHost::WatchId> m_watches;

  mutable std::mutex m_interfaceMutex;
  std::shared_ptr<UsbInterface> m_interface;  // the held interface; readers and writers copy it

  // Keep-alives and packets never interleave on the output pipe.
  std::mutex m_writeMutex;

  mutable std::mutex m_linkMutex;
  std::condition_variable m_linkInstalled;
  LinkId m_link = kNoLink;
  LinkId m_droppedLink = kNoLink;  // send queue only: the ended link whose packet drop was logged

  // Each read thread start begins a generation; a monitor chain or restart of an older one ends.
  std::atomic<std::uint64_t> m_generation{0};

  LineBudget m_warningBudget{kWarningBurst};
  LineBudget m_writeErrorBudget{kWriteErrorBurst};

  std::atomic<bool> m_stopping{false};
  std::mutex m_stopMutex;
  bool m_stopped = false;

 protected:
  // Declared last: stopped first, while everything their work touches still exists.
  SerialQueue m_usbProcessDataQueue;
  SerialQueue m_usbMonitorQueue;
  SerialQueue m_lifecycleQueue;
};

}  // namespace ulmo
