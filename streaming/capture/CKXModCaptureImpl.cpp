/*
 * Handles the desk channel's capture module: it decodes capture commands (type
 * capture::kCaptureCommandType) and audio commands (types 800 to 899) from the headset, keeps
 * desktop captures in a table keyed by capture handle, and answers through the DeskHost. The
 * capture table, the display lists, the virtual display table and the audio capturer are shared
 * across threads behind m_mutex, and each method copies what it needs before it sends or blocks.
 * Work that can block, such as stopping a capture or applying a configuration, goes to the
 * two-worker m_tasks pool. Timed steps, such as the forced-frame show/hide cycle and mirroring
 * after a status change, go to m_doClientEventDispatchQueue. A capture is created by command 1002
 * before 1008 can attach its encode handle, and once every capture has one the displays are
 * mirrored.
 */
#include "streaming/capture/CKXModCaptureImpl.h"

#include <bit>
#include <condition_variable>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "desk_protocol/CaptureFrameRecord.h"
#include "desk_protocol/ChannelCryption.h"
#include "desk_protocol/ClientStatus.h"
#include "desk_protocol/Console.h"
#include "desk_protocol/WireBytes.h"
#include "foundation/log/Log.h"
#include "foundation/process/ProcessUtils.h"
#include "streaming/capture/CaptureRecords.h"
#include "streaming/capture/NumberText.h"

namespace ulmo {
namespace {
using namespace std::chrono_literals;

// Tags each line with the module's LOG_TAG so capture messages can be told apart in the desk log.
void Log(LogLevel level, const std::string& message) {
  WriteUlmoDeskLog(level, message, CKXModCaptureImpl::LOG_TAG);
}
void LogUntagged(LogLevel level, const std::string& message) { WriteUlmoDeskLog(level, message, ""); }

// Truncates toward zero and clamps to the int32 range, so display sizes can be compared with
// integer sizes. For example, 1919.7 becomes 1919, 3e9 becomes INT32_MAX, and NaN or infinity
// becomes 0.
std::int32_t TruncatedToInt32(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Minimum lengths of the capture commands that read fields past the command word.
std::int32_t MinimumLength(std::int32_t command) {
  switch (command) {
    case 1002: return 16;
    case 1008: return 28;
    case 4004: return 40;
    case 4006: return 8;
    default: return 4;
  }
}
}  // namespace

// The main display ID is read once, here. Any display, show, hide or sleep hooks left empty in the
// deps are filled with defaults, so later code can call them without checks.
CKXModCaptureImpl::CKXModCaptureImpl(DeskHost* host, CaptureModuleDeps deps)
    : m_host(host),
      m_deps(std::move(deps)),
      m_mainDisplayID(m_deps.displays.MainDisplayID()),
      m_tasks("com.ulmohub.capturetasks", 2, m_deps.clock),
      m_doClientEventDispatchQueue("com.ulmohub.doinputevent", m_deps.clock) {
  if (!m_deps.showEventBlockWindow) m_deps.showEventBlockWindow = [] { ShowEventBlockWindow(); };
  if (!m_deps.hideEventBlockWindow) m_deps.hideEventBlockWindow = [] { HideEventBlockWindow(); };
  if (!m_deps.sleep) m_deps.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
}

// The queues stop first so that no queued step runs on a module being destroyed. The table is
// swapped out under the lock and cleared outside it, so a capture joining its thread never holds
// m_mutex.
CKXModCaptureImpl::~CKXModCaptureImpl() {
  m_doClientEventDispatchQueue.Stop();
  m_tasks.Stop();
  std::map<std::uint64_t, std::shared_ptr<DesktopCapture>> captures;
  {
    std::lock_guard lock(m_mutex);
    captures.swap(m_captureDict);
    m_audioCapturer.reset();
  }
  // Each capture stops and joins its frame loop as it goes, before this module is gone.
  captures.clear();
}

std::shared_ptr<CKXModCaptureImpl> MakeCaptureModule(DeskHost& host, CaptureModuleDeps deps) {
  return std::make_shared<CKXModCaptureImpl>(&host, std::move(deps));
}

// Without a host, the data is dropped. The length is narrowed to int32 to fit the host's
// interface.
void CKXModCaptureImpl::Send(std::int32_t dataType, std::int32_t channel, const std::uint8_t* bytes,
                             std::size_t length) {
  if (m_host) m_host->SendModuleData(dataType, channel, bytes, static_cast<std::int32_t>(length));
}

DesktopCapture::Environment CKXModCaptureImpl::CaptureEnvironment() {
  return DesktopCapture::Environment{m_deps.capture, m_deps.displays, m_deps.clock, m_tasks};
}

// Message types outside these two groups are ignored without a log line.
void CKXModCaptureImpl::ProcessMessage(std::int32_t dataType, std::int32_t dataChannel, const std::uint8_t* bytes,
                                       std::int32_t length) {
  if (dataType == capture::kCaptureCommandType) {
    ProcessCaptureCommand(dataChannel, bytes, length);
  } else if (dataType >= 800 && dataType <= 899) {
    ProcessAudioCommand(dataType, bytes, length);
  }
}

void CKXModCaptureImpl::ProcessCaptureCommand(std::int32_t channel, const std::uint8_t* bytes, std::int32_t length) {
  // Every command needs at least its 4-byte command word, which is read as the first int32.
  if (!bytes || length < 4) {
    Log(LogLevel::warning, "Capture command too short, length " + std::to_string(length));
    return;
  }
  const std::int32_t command = wire::ReadInt32(bytes);
  // Negative command words are dropped without a log line.
  if (command < 0) return;
  if (length < MinimumLength(command)) {
    Log(LogLevel::warning, "Capture command " + std::to_string(command) + " too short, length " + std::to_string(length));
    return;
  }
  switch (command) {
    case 1001:
      return;
    case 1002:
      CreateDesktopCapture(wire::ReadUInt64(bytes + 8), channel);
      return;
    case 1003:
      Log(LogLevel::info, "DestroyCaptureCommand");
      return;
    case 1005: {
      Log(LogLevel::info, "QueryMonitorList");
      // The list is refreshed and then copied under the lock, so the replies below are sent
      // without holding m_mutex.
      UpdateMonitorList();
      std::vector<DisplayID> streaming;
      {
        std::lock_guard lock(m_mutex);
        streaming = m_streamingDisplayList;
      }
      // At most three displays are reported, each with its position in the list as its index. The
      // terminator is sent even when the list is empty.
      for (std::size_t i = 0; i < streaming.size() && i < 3; ++i) {
        auto reply = capture::MonitorListReply(streaming[i], static_cast<int>(i));
        Send(capture::kCaptureReplyType, 0, reply.data(), reply.size());
      }
      auto terminator = capture::MonitorListTerminator();
      Send(capture::kCaptureReplyType, 0, terminator.data(), terminator.size());
      Log(LogLevel::info, "QueryMonitorList return");
      return;
    }
    case 1006: {
      auto reply = capture::Reply1006();
      Send(capture::kCaptureReplyType, 0, reply.data(), reply.size());
      return;
    }
    case 1007:
      PrintLine("Capture KXCMOD_TYPE_QueryApplicationIcon");
      return;
    case 1008:
      // The record layout is capture handle at 8, encode handle at 16 and encode slot at 24.
      SetFrameCaptureEncodeInfo(wire::ReadUInt64(bytes + 8), wire::ReadUInt64(bytes + 16), wire::ReadInt32(bytes + 24));
      return;
    case 1009:
      PrintLine("Capture KXCMOD_TYPE_SetFrameCaptureSubresourceIndex");
      return;
    case 1010: {
      PrintLine("Capture KXCMOD_TYPE_QueryCaptureHandleList ++++++++++++++++++++++++++++++");
      // Two replies go out, in this fixed order, whatever the request holds.
      for (std::uint64_t value : {std::uint64_t{12345}, std::uint64_t{0}}) {
        auto reply = capture::CaptureHandleListReply(value);
        Send(capture::kCaptureReplyType, 0, reply.data(), reply.size());
      }
      return;
    }
    case 1011:
      PrintLine("Capture KXCMOD_TYPE_ForceCaptureUpdate");
      return;
    case 4004: {
      // The raw bits are unscrambled with the host's input cryption before they are read as
      // floats. Without a host, they are used as received.
      std::int32_t xBits = wire::ReadInt32(bytes + 32);
      std::int32_t yBits = wire::ReadInt32(bytes + 36);
      if (m_host) {
        m_host->InputScrambler().Apply(xBits);
        m_host->InputScrambler().Apply(yBits);
      }
      const float x = std::bit_cast<float>(xBits), y = std::bit_cast<float>(yBits);
      // A NaN or infinite coordinate is refused here, before it can reach the cursor record sent
      // to the headset.
      if (!std::isfinite(x) || !std::isfinite(y)) {
        Log(LogLevel::warning, "SetCursorPosition refused, the position is not a number");
        return;
      }
      // The window handle is read at offset 16 and the capture handle at 8, which is the reverse
      // of the parameter order.
      SetCursorPosition(wire::ReadUInt64(bytes + 16), wire::ReadUInt64(bytes + 8), x, y);
      return;
    }
    case 4006:
      // Any nonzero int32 at offset 4 turns cursor drawing on.
      SetDrawCursor(wire::ReadInt32(bytes + 4) != 0);
      return;
    case 5001:
      PrintLine("Capture KXCMOD_TYPE_MoveWindowToMonitor");
      return;
    case 5002:
      PrintLine("Capture KXCMOD_TYPE_LockWindowInMonitor");
      return;
    default:
      Log(LogLevel::warning, "Capture Unknown type 100, msg " + std::to_string(command));
  }
}

// The display ID must fit DisplayID and be in the streaming list, and the channel must be
// non-negative; the channel then becomes the capture handle. A handle that is already in use gets
// a kCaptureExists reply instead of a second capture.
void CKXModCaptureImpl::CreateDesktopCapture(std::uint64_t displayID, std::int32_t channel) {
  Log(LogLevel::info, "CaptureModule::CreateDesktopCapture");
  if (displayID > std::numeric_limits<DisplayID>::max()) {
    Log(LogLevel::error, "CaptureModule::CreateDesktopCapture refused, hmonitor[" + std::to_string(displayID) +
                             "] is not a display id");
    return;
  }
  if (channel < 0) {
    Log(LogLevel::error, "CaptureModule::CreateDesktopCapture refused, capture handle " + std::to_string(channel));
    return;
  }
  const auto id = static_cast<DisplayID>(displayID);
  const auto handle = static_cast<std::uint64_t>(channel);
  std::optional<VirtualDisplayInfo> virtualInfo;
  {
    std::unique_lock lock(m_mutex);
    if (std::find(m_streamingDisplayList.begin(), m_streamingDisplayList.end(), id) == m_streamingDisplayList.end()) {
      const auto count = m_streamingDisplayList.size();
      // The lock is released before logging, so no log call runs under m_mutex.
      lock.unlock();
      Log(LogLevel::error, "CaptureModule::CreateDesktopCapture failed, hmonitor[" + std::to_string(displayID) +
                               "] not found, active display count " + std::to_string(count));
      return;
    }
    if (m_captureDict.count(handle)) {
      lock.unlock();
      Log(LogLevel::warning,
          "CaptureModule::CreateDesktopCapture failed, hmonitor[" + std::to_string(displayID) + "] capture is existed");
      auto reply = capture::CreateCaptureReply(capture::kCaptureExists, displayID, handle);
      Send(capture::kCaptureReplyType, 0, reply.data(), reply.size());
      return;
    }
    auto it = m_virtualDislpayDict.find(id);
    if (it != m_virtualDislpayDict.end()) virtualInfo = it->second;
  }

  std::int32_t fps = 0;
  // A virtual display lends its frame rate and must first reach its requested size. Other displays
  // capture with fps 0.
  if (virtualInfo) {
    fps = virtualInfo->m_fps;
    if (!WaitForDisplaySize(id, *virtualInfo)) {
      Log(LogLevel::error, "CaptureModule::CreateDesktopCapture failed, hmonitor[" + std::to_string(displayID) +
                               "] did not reach its size");
      return;
    }
  }

  std::shared_ptr<DesktopCapture> desktop;
  bool carriesSound = false;
  {
    std::lock_guard lock(m_mutex);
    // Only the first capture, made when the table is empty, carries the computer's sound and
    // becomes m_audioCapturer. Later captures are video only.
    carriesSound = m_captureDict.empty();
  }
  if (carriesSound) {
    const std::int32_t enable = m_isEnableHeadsetAudio.load();
    PrintLine("Create audio/video capturer, is enable headset audio " + std::to_string(enable));
    desktop = DesktopCapture::Make(CaptureEnvironment(), id, fps, enable == 1,
                                   [this](const AudioPCMBuffer& buffer) { ConvertAudioBuffer(buffer); });
    {
      std::lock_guard lock(m_mutex);
      m_captureDict[handle] = desktop;
      m_audioCapturer = desktop;
    }
    // The stored headset-audio flag is applied to the new audio capture. The forced-frame cycle
    // then starts, so the headset gets a first picture.
    SetHeadsetAudio(enable);
    ForceNewFrame();
  } else {
    desktop = DesktopCapture::Make(CaptureEnvironment(), id, fps, false, nullptr);
    std::lock_guard lock(m_mutex);
    m_captureDict[handle] = desktop;
  }
  // The callback is set before StartCapture so that the first frame already reaches
  // OnFrameArrived.
  desktop->m_onFrameArrivedCallback = [this](DesktopCapture& c, Surface* s, std::uint64_t i) { OnFrameArrived(c, s, i); };
  desktop->StartCapture();

  Log(LogLevel::info, "CaptureModule::CreateDesktopCapture, add " + std::to_string(handle) +
                          " a capturer, capture size " + std::to_string(CaptureCount()));
  auto reply = capture::CreateCaptureReply(capture::kCaptureCreated, displayID, handle);
  Send(capture::kCaptureReplyType, 0, reply.data(), reply.size());
}

// This can block the caller for about one second per retry. With displaySizeRetries = 3, the size
// is checked 4 times with 3 one-second sleeps in between before it fails.
bool CKXModCaptureImpl::WaitForDisplaySize(DisplayID id, const VirtualDisplayInfo& info) {
  DisplayRect bounds = m_deps.displays.Bounds(id);
  // A display that never takes its size must not hold the desk channel's queue for long.
  for (int tries = 0;; ++tries) {
    if (TruncatedToInt32(bounds.width) == info.m_width && TruncatedToInt32(bounds.height) == info.m_height) return true;
    if (tries >= m_deps.displaySizeRetries) return false;
    Log(LogLevel::error, "Abnormal display rect " + RectText(bounds));
    bounds = m_deps.displays.Bounds(id);
    m_deps.sleep(1s);
  }
}

void CKXModCaptureImpl::SetFrameCaptureEncodeInfo(std::uint64_t captureHandle, std::uint64_t encodeHandle,
                                                  std::int32_t slot) {
  // Only encode slots 0 through 3 are accepted.
  if (slot < 0 || slot > 3) {
    Log(LogLevel::warning, "CaptureModule::SetFrameCaptureEncodeInfo() refused, encode slot " + std::to_string(slot));
    return;
  }
  std::shared_ptr<DesktopCapture> target;
  bool complete = true;
  std::size_t count = 0;
  {
    std::lock_guard lock(m_mutex);
    count = m_captureDict.size();
    auto it = m_captureDict.find(captureHandle);
    if (it != m_captureDict.end()) {
      target = it->second;
      target->m_captureHandle = captureHandle;
      target->m_encodeHandle = encodeHandle;
      target->m_encodeSlot = slot;
      // complete is true only when every capture in the table, not just this one, has a nonzero
      // encode handle.
      for (const auto& [h, c] : m_captureDict) complete = complete && c->m_encodeHandle.load() != 0;
    }
  }
  if (!target) {
    Log(LogLevel::info, "CaptureModule::SetFrameCaptureEncodeInfo() can't find target capture [" +
                            std::to_string(captureHandle) + "], captureer count " + std::to_string(count));
    return;
  }
  Log(LogLevel::info, "CaptureModule::SetFrameCaptureEncodeInfo() capture[" + std::to_string(captureHandle) +
                          "]encode[" + std::to_string(encodeHandle) + "]");
  if (complete) {
    SetMirrorDisplay();
    Log(LogLevel::info, "CaptureModule::SetFrameCaptureEncodeInfo() complete");
  }
}

void CKXModCaptureImpl::SetCursorPosition(std::uint64_t windowHandle, std::uint64_t captureHandle, float x, float y) {
  // Only a zero window handle together with a known, nonzero capture handle produces a cursor
  // record. Any other case is just printed.
  if (captureHandle == 0) {
    PrintLine("SetCursorPosition captureHandle == 0");
    return;
  }
  if (windowHandle != 0) {
    PrintLine("SetCursorPosition hwnd " + std::to_string(windowHandle));
    return;
  }
  auto target = Capture(captureHandle);
  if (!target) {
    PrintLine("CaptureModule::SetCursorPosition() can't find capture with [" + std::to_string(captureHandle) + "]");
    return;
  }
  // The record names the capture's display and is sent on channel 1.
  auto record = capture::CursorPositionRecord(target->m_displayID, x, y);
  Send(capture::kCursorPositionType, 1, record.data(), record.size());
}

void CKXModCaptureImpl::SetDrawCursor(bool draw) {
  m_isDrawCursor = draw;
  // The captures are copied under the lock, and each capture whose SetShowsCursor returns a new
  // configuration has it applied on the task pool.
  std::vector<std::shared_ptr<DesktopCapture>> captures;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [h, c] : m_captureDict) captures.push_back(c);
  }
  for (const auto& c : captures) {
    if (auto configuration = c->SetShowsCursor(draw))
      m_tasks.async([c, configuration = *configuration] { c->UpdateConfiguration(configuration); });
  }
}

void CKXModCaptureImpl::OnFrameArrived(DesktopCapture& capture, Surface* surface, std::uint64_t frameIndex) {
  // Frames are dropped while the client is paused, and the refresh flag stays clear during that
  // time.
  if (m_clientStatus.load() == CLIENT_STATUS_PAUSE) return;
  // Once any frame arrives, ForceNewFrame and HideStep stop re-arming the show/hide cycle.
  m_isForceFrameRefresh = true;
  if (!m_host || !surface) return;
  CaptureFrameRecord record;
  // The capture handle is narrowed to int32 and also serves as the frame record's data channel.
  record.captureHandle = static_cast<std::int32_t>(capture.m_captureHandle.load());
  record.encodeHandle = capture.m_encodeHandle.load();
  record.encodeSlot = static_cast<std::int32_t>(capture.m_encodeSlot.load());
  surface->Retain();
  record.surface = surface;  // this reference now belongs to the record's consumer
  record.frameIndex = frameIndex;
  record.captureFrameCount = capture.m_frameIndex;
  record.width = TruncatedToInt32(capture.m_displayRect.width);
  record.height = TruncatedToInt32(capture.m_displayRect.height);
  const auto bytes = record.Encode();
  m_host->SendModuleData(capture::kFrameRecordType, record.captureHandle, bytes.data(),
                         static_cast<std::int32_t>(bytes.size()));
}

// Schedules a show step at 1 s and a hide step at 3 s. Each hide step re-arms the cycle while no
// frame has arrived and the count is at most 9, so the count goes 0 to 10. That gives at most 11
// cycles after a capture is created.
void CKXModCaptureImpl::ForceNewFrame() {
  if (m_isForceFrameRefresh.load()) return;
  m_doClientEventDispatchQueue.after(1s, [this] { ShowStep(); });
  m_doClientEventDispatchQueue.after(3s, [this] { HideStep(); });
}

void CKXModCaptureImpl::ShowStep() {
  m_deps.showEventBlockWindow();
  // Showing a window makes no new picture on this platform: the captures grab one frame each.
  m_deps.capture.ForceFrame();
  LogUntagged(LogLevel::info, "ForceNewFrame: Show " + std::to_string(m_forceFrameRefreshCount.load()));
}

void CKXModCaptureImpl::HideStep() {
  m_deps.hideEventBlockWindow();
  LogUntagged(LogLevel::info, "ForceNewFrame: Hide");
  if (!m_isForceFrameRefresh.load() && m_forceFrameRefreshCount.load() <= 9) {
    ForceNewFrame();
    m_forceFrameRefreshCount.fetch_add(1);
  }
}

// On pause, the mirror is reset after 1 s, the headset-audio flag is saved and audio is switched
// off. On normal, the mirror is set after 1 s and the saved flag, if it is not -1, is restored
// once. Any other status is only stored. The status is stored last, after the audio switch.
void CKXModCaptureImpl::OnClientStatusChanged(std::int32_t status) {
  if (status == CLIENT_STATUS_PAUSE) {
    m_doClientEventDispatchQueue.after(1s, [this] { ResetMirrorDisplay(); });
    m_isEnableHeadsetAudioBeforeClientStatusChange = m_isEnableHeadsetAudio.load();
    SetHeadsetAudio(0);
  } else if (status == CLIENT_STATUS_NORMAL) {
    m_doClientEventDispatchQueue.after(1s, [this] { SetMirrorDisplay(); });
    const std::int32_t saved = m_isEnableHeadsetAudioBeforeClientStatusChange.load();
    if (saved >= 0) {
      SetHeadsetAudio(saved);
      m_isEnableHeadsetAudioBeforeClientStatusChange = -1;
    }
  }
  m_clientStatus = status;
}

// The tables are swapped out under the lock, and each capture is stopped on the task pool. The
// saved audio flags go back to -1, and the forced-frame state is cleared so that the next first
// capture starts its cycle again.
void CKXModCaptureImpl::ReleaseAllCaptures() {
  std::map<std::uint64_t, std::shared_ptr<DesktopCapture>> captures;
  std::map<DisplayID, VirtualDisplayInfo> displays;
  {
    std::lock_guard lock(m_mutex);
    captures.swap(m_captureDict);
    displays.swap(m_virtualDislpayDict);
    m_audioCapturer.reset();
  }
  // Stopping joins capture threads: never on the caller's (transport) thread.
  for (auto& [handle, c] : captures) m_tasks.async([c = std::move(c)] { c->StopCapture(); });
  m_isMuteMacAudioBeforeClientStatusChange = -1;
  m_isEnableHeadsetAudioBeforeClientStatusChange = -1;
  displays.clear();  // the last hold of each virtual display ends it
  m_isForceFrameRefresh = false;
  m_forceFrameRefreshCount = 0;
  Log(LogLevel::info, "Stop capture");
}

// Like the getters below, this returns a copy taken under m_mutex, so the caller never sees the
// module's own containers.
CKXModCaptureImpl::Lists CKXModCaptureImpl::DisplayLists() const {
  std::lock_guard lock(m_mutex);
  return Lists{m_virtualDisplayList, m_physicalDisplayList, m_streamingDisplayList};
}

std::size_t CKXModCaptureImpl::CaptureCount() const {
  std::lock_guard lock(m_mutex);
  return m_captureDict.size();
}

std::shared_ptr<DesktopCapture> CKXModCaptureImpl::Capture(std::uint64_t handle) const {
  std::lock_guard lock(m_mutex);
  auto it = m_captureDict.find(handle);
  return it == m_captureDict.end() ? nullptr : it->second;
}

std::vector<VirtualDisplayInfo> CKXModCaptureImpl::VirtualDisplays() const {
  std::lock_guard lock(m_mutex);
  std::vector<VirtualDisplayInfo> out;
  for (const auto& [id, info] : m_virtualDislpayDict) out.push_back(info);
  return out;
}

std::shared_ptr<DesktopCapture> CKXModCaptureImpl::AudioCapturer() const {
  std::lock_guard lock(m_mutex);
  return m_audioCapturer;
}

void CKXModCaptureImpl::DrainForTesting() {
  // Waits until the dispatch queue reaches this empty task, which means the tasks queued on it
  // before this point have run.
  m_doClientEventDispatchQueue.sync([] {});
  // Both pool workers meet at one barrier, so every task queued before it has run.
  struct Barrier {
    std::mutex mutex;
    std::condition_variable cv;
    int left = 2;
  };
  auto barrier = std::make_shared<Barrier>();
  for (int i = 0; i < 2; ++i) {
    m_tasks.async([barrier] {
      std::unique_lock lock(barrier->mutex);
      if (--barrier->left == 0) barrier->cv.notify_all();
      barrier->cv.wait(lock, [&] { return barrier->left == 0; });
    });
  }
  std::unique_lock lock(barrier->mutex);
  // The caller waits on the same condition as the two barrier tasks, so it returns only once both
  // pool workers have reached the barrier.
  barrier->cv.wait(lock, [&] { return barrier->left == 0; });
}

}  // namespace ulmo
