// The capture module's virtual displays, display lists and mirroring.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "desk_protocol/Console.h"
#include "desk_protocol/WireBytes.h"
#include "foundation/log/Log.h"
#include "streaming/capture/CKXModCaptureImpl.h"
#include "streaming/capture/CaptureRecords.h"
#include "streaming/capture/NumberText.h"

namespace ulmo {
namespace {
constexpr std::uint32_t kVirtualVendorID = 0xBB4;
constexpr std::uint32_t kVirtualProductID = 0x1234;

void Log(LogLevel level, const std::string& message) {
  WriteUlmoDeskLog(level, message, CKXModCaptureImpl::LOG_TAG);
}
void LogUntagged(LogLevel level, const std::string& message) { WriteUlmoDeskLog(level, message, ""); }

// A size in whole pixels, or none when the value cannot be one.
std::optional<std::int32_t> PixelSize(double v) {
  // A NaN or infinite size, or one below 1 or beyond int32, is refused. Anything else is
  // truncated: for example, 1920.7 becomes 1920.
  if (!std::isfinite(v) || v < 1 || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}
}  // namespace

DisplayID CKXModCaptureImpl::AddVirtualMonitor(std::int32_t type, std::int32_t fps) {
  std::size_t count = 0;
  {
    std::lock_guard lock(m_mutex);
    // The count is read under the lock and then released; creating the display below happens
    // outside the lock.
    count = m_virtualDislpayDict.size();
  }
  Log(LogLevel::info, "------------- AddVirtualMonitor ------------- displayCount " + std::to_string(count));
  if (count >= kMaxVirtualDisplays) {
    Log(LogLevel::warning, "Max display count reached");
    return 0;
  }

  std::int32_t width = 0, height = 0;
  // Types 0 to 3 and 6 give fixed sizes. Every other type copies the main display: for example,
  // type 4 on a 2560×1440 main display gives 2560×1440.
  switch (type) {
    case 0: width = 1920, height = 1080; break;
    case 1: width = 1280, height = 720; break;
    case 2: width = 3840, height = 1080; break;
    case 3: width = 2520, height = 1080; break;
    case 6: width = 3840, height = 1080; break;
    default: {
      const DisplayRect main = m_deps.displays.Bounds(m_deps.displays.MainDisplayID());
      auto w = PixelSize(main.width), h = PixelSize(main.height);
      // A main display whose size is no pixel size gives the first size of the table.
      width = w && h ? *w : 1920;
      height = w && h ? *h : 1080;
    }
  }

  VirtualDisplayDescriptor descriptor;
  {
    std::lock_guard lock(m_mutex);
    // The name uses the index before it is incremented, and the index only advances on success, so
    // a refused display's name is used again by the next attempt. The serial number advances on
    // every attempt.
    descriptor.name = kVirtualDisplayNamePrefix + std::to_string(m_virtualDisplayIdx);
    descriptor.serialNum = ++m_virtualDisplaySerialNum;
  }
  descriptor.maxPixelsWide = width;
  descriptor.maxPixelsHigh = height;
  descriptor.widthMillimeters = 1800;
  descriptor.heightMillimeters = 1012.5;
  descriptor.productID = kVirtualProductID;
  descriptor.vendorID = kVirtualVendorID;

  auto display = m_deps.displays.CreateVirtualDisplay(descriptor);
  if (!display || display->displayID() == 0) {
    // Refused: nothing is kept, so the refusal takes none of the three places.
    Log(LogLevel::error, "Add virtual display failed, " + descriptor.name);
    return 0;
  }
  VirtualDisplaySettings settings;
  // The one mode has the chosen size and the requested frame rate, so fps 60 at type 0 gives
  // 1920×1080 at 60.
  settings.hiDPI = 2;
  settings.modes.push_back(VirtualDisplayMode{width, height, static_cast<double>(fps)});
  display->ApplySettings(settings);

  const DisplayID id = display->displayID();
  {
    std::lock_guard lock(m_mutex);
    ++m_virtualDisplayIdx;
    // The display object is kept in this entry, and the entry is what counts against the limit of
    // three.
    m_virtualDislpayDict[id] = VirtualDisplayInfo{display, fps, width, height};
  }
  Log(LogLevel::info, "Add new virtual display " + descriptor.name);
  return id;
}

void CKXModCaptureImpl::UpdateMonitorList() {
  std::vector<DisplayID> virtualList, physicalList, streamingList;
  auto store = [&] {
    std::lock_guard lock(m_mutex);
    m_virtualDisplayList = virtualList;
    m_physicalDisplayList = physicalList;
    m_streamingDisplayList = streamingList;
  };
  // Failing any query leaves the stored lists exactly as far as they had been built, rather than
  // stale from an earlier pass.
  store();  // emptied first: a failed pass leaves the lists as far as they were built

  DisplayList& displays = m_deps.displays;
  std::uint32_t count = 0;
  if (DisplayError error = displays.OnlineDisplayCount(&count)) {
    LogUntagged(LogLevel::error, "Get display list failed, error: " + std::to_string(error));
    return;
  }
  Log(LogLevel::info, "UpdateMonitorList, found " + std::to_string(count) + " online displays");
  std::vector<DisplayID> online;
  if (DisplayError error = displays.OnlineDisplayIDs(&online)) {
    PrintLine("Capture module try get display list failed, error: " + std::to_string(error));
    return;
  }
  for (std::size_t i = 0; i < online.size(); ++i) {
    const DisplayID d = online[i];
    // A display counts as virtual only when its vendor number matches the one AddVirtualMonitor
    // gives; every other display counts as physical.
    const bool isVirtual = displays.VendorNumber(d) == kVirtualVendorID;
    auto& list = isVirtual ? virtualList : physicalList;
    Log(LogLevel::info, std::string(isVirtual ? "Found virtual display, idx: " : "Found physical display, idx: ") +
                            std::to_string(i) + ", CGDirectDisplayID: " + std::to_string(d));
    // A display listed twice by the system appears only once in the lists.
    if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
  }

  std::map<DisplayID, DisplayRect> bounds;
  // Bounds are read once per display, so sorting makes no display queries. Every sorted id is
  // already in the map, so the comparator never adds entries.
  for (auto d : virtualList) bounds[d] = displays.Bounds(d);
  for (auto d : physicalList) bounds[d] = displays.Bounds(d);
  auto byX = [&](DisplayID a, DisplayID b) { return bounds[a].x < bounds[b].x; };
  // Both lists run left to right by x. Displays with equal x keep their online order. For example,
  // physical displays at x 1920 and 0 end up as [x 0, x 1920].
  std::stable_sort(virtualList.begin(), virtualList.end(), byX);
  std::stable_sort(physicalList.begin(), physicalList.end(), byX);
  for (std::size_t j = 0; j < physicalList.size(); ++j) {
    const auto& b = bounds[physicalList[j]];
    Log(LogLevel::info, std::to_string(j) + " " + std::to_string(physicalList[j]) + " Physical display orig " +
                            PointText(b.x, b.y));
  }
  for (std::size_t j = 0; j < virtualList.size(); ++j) {
    const auto& b = bounds[virtualList[j]];
    Log(LogLevel::info, std::to_string(j) + " " + std::to_string(virtualList[j]) + " Virtual display orig " +
                            PointText(b.x, b.y));
  }
  Log(LogLevel::info, "Virtual display count " + std::to_string(virtualList.size()));

  std::uint32_t active = 0;
  DisplayError error = displays.ActiveDisplayCount(&active);
  if (!error) {
    Log(LogLevel::info, "found " + std::to_string(active) + " active displays");
    std::vector<DisplayID> activeList;
    // The active list is only fetched to detect an error; its contents are not used.
    error = displays.ActiveDisplayIDs(&activeList);
  }
  if (error) {
    PrintLine("Capture module try get display list failed, error: " + std::to_string(error));
  } else {
    // Capture follows the virtual displays when there are any, otherwise only the main display.
    // After an error in the active queries the streaming list stays empty.
    streamingList = virtualList.empty() ? std::vector<DisplayID>{displays.MainDisplayID()} : virtualList;
  }
  store();
}

void CKXModCaptureImpl::SetMirrorDisplay() {
  Log(LogLevel::info, "SetMirrorDisplay+");
  Lists lists = DisplayLists();
  std::vector<MirrorChange> changes;
  // Example: physical displays [A, B] and virtual displays [V1, V2] give A→V1, B→V1 and V2→0. With
  // no virtual display, an empty change set is still applied.
  if (!lists.virtualDisplays.empty()) {
    const DisplayID first = lists.virtualDisplays.front();
    for (DisplayID p : lists.physicalDisplays) {
      changes.push_back({p, first});
      LogUntagged(LogLevel::info, "Set " + std::to_string(first) + " as mirror of " + std::to_string(p));
    }
    for (std::size_t i = 1; i < lists.virtualDisplays.size(); ++i) changes.push_back({lists.virtualDisplays[i], 0});
  }
  m_deps.displays.ApplyMirrorConfiguration(changes);
}

void CKXModCaptureImpl::ResetMirrorDisplay() {
  Log(LogLevel::info, "ResetMirrorDisplay+");
  Lists lists = DisplayLists();
  std::vector<MirrorChange> unmirror, mirror;
  // The master is the leftmost physical display, or the main display when none is physical.
  const DisplayID master =
      lists.physicalDisplays.empty() ? m_deps.displays.MainDisplayID() : lists.physicalDisplays.front();
  for (DisplayID v : lists.virtualDisplays) {
    unmirror.push_back({v, 0});
    mirror.push_back({v, master});
  }
  // Two separate passes: every virtual display is first paired with 0 and only then mirrored to
  // the master.
  m_deps.displays.ApplyMirrorConfiguration(unmirror);
  m_deps.displays.ApplyMirrorConfiguration(mirror);
}

void CKXModCaptureImpl::ProcessIddEvent(std::int32_t dataType, const std::uint8_t* bytes, std::int32_t length) {
  if (dataType == capture::EVENT_IDD_CREATE_MONITOR) {
    // The event needs two 32-bit values, the type and then the frame rate; shorter data gets no
    // reply at all.
    if (!bytes || length < 8) {
      LogUntagged(LogLevel::warning, "EVENT_IDD_CREATE_MONITOR too short, length " + std::to_string(length));
      return;
    }
    OnCreateMonitor(wire::ReadInt32(bytes), wire::ReadInt32(bytes + 4));
  } else if (dataType == capture::EVENT_IDD_GET_MONITOR_INFO) {
    OnGetMonitorInfo();
  } else {
    LogUntagged(LogLevel::warning, "Unknown idd event " + std::to_string(dataType));
  }
}

void CKXModCaptureImpl::OnCreateMonitor(std::int32_t type, std::int32_t fps) {
  DisplayID id = 0;
  // Frame rates from 1 to 120 are accepted; for example, 0 or 144 is refused without trying.
  if (fps < 1 || fps > 120) {
    LogUntagged(LogLevel::warning, "EVENT_IDD_CREATE_MONITOR refused, frame rate " + std::to_string(fps));
  } else {
    id = AddVirtualMonitor(type, fps);
  }
  // Every well-formed request gets a reply. On refusal, the id is 0 and the not-created status is
  // sent.
  auto reply = capture::CreateMonitorReply(id != 0 ? capture::kMonitorCreated : capture::kMonitorNotCreated, id, type, fps);
  Send(capture::kCreateMonitorReplyType, 1, reply.data(), reply.size());
  LogUntagged(LogLevel::info, "Return EVENT_IDD_CREATE_MONITOR " + std::to_string(id));
}

void CKXModCaptureImpl::OnGetMonitorInfo() {
  const std::vector<DisplayID> list = DisplayLists().virtualDisplays;
  // The index is the display's position in the left-to-right virtual list. A width or height that
  // is not a pixel size is sent as 0.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DisplayRect b = m_deps.displays.Bounds(list[i]);
    auto record = capture::MonitorInfoRecord(static_cast<int>(i), list[i], PixelSize(b.width).value_or(0),
                                             PixelSize(b.height).value_or(0));
    Send(capture::kMonitorInfoType, 0, record.data(), record.size());
  }
  auto terminator = capture::MonitorInfoTerminator();
  // The records go on channel 0 and the closing terminator on channel 1, which is also sent when
  // there is no virtual display.
  Send(capture::kMonitorInfoType, 1, terminator.data(), terminator.size());
  LogUntagged(LogLevel::info, "Return EVENT_IDD_GET_MONITOR_INFO, monitor count " + std::to_string(list.size()));
}

}  // namespace ulmo
