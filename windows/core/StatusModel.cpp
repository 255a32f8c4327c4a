/*
 * Mirrors shared-settings keys and a few local sources into StatusProperties. The constructor
 * fills in default dependencies, subscribes to nine keys and runs every reader once. Readers and
 * OnSharedDefaultsChanged may run on any thread, and each hands its result to Apply, which posts a
 * closure to the main queue. The properties live in a shared Core that posted closures reach only
 * through a weak pointer, so writes still queued after destruction are dropped.
 * ReadPackageVersionFile and PackageVersionFromText produce the bundled client version, which is
 * also published through g_packageClientVersion.
 */
#include "windows/core/StatusModel.h"

#include <atomic>
#include <cstdio>

#include "foundation/log/Log.h"
#include "foundation/paths/Paths.h"
#include "foundation/runtime/MainQueue.h"
#include "windows/kit/Utf8File.h"
#include "windows/kit/VersionCompare.h"

namespace ulmo {

PackageClientVersion g_packageClientVersion;

std::string PackageClientVersion::Get() const {
  std::lock_guard lock(m_mutex);
  return m_version;
}

void PackageClientVersion::Set(std::string version) {
  std::lock_guard lock(m_mutex);
  m_version = std::move(version);
}

namespace {

// These four names are used by ObservedKeys, the constructor's permission reads and FlagFor;
// changing one here also changes the key that is observed.
constexpr const char* kInputMonitoring = "Input Monitoring Permission";
constexpr const char* kScreenRecording = "Screen Recording Permission";
constexpr const char* kAccessibility = "Accessibility Permission";
constexpr const char* kMicrophone = "Microphone Permission";

void Info(const std::string& text) { WriteUlmoHubLog(LogLevel::info, text, ""); }
// The flush makes the line appear at once even when standard output is buffered.
void InfoAndPrint(const std::string& text) {
  Info(text);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Any key other than the four permissions gets null, and both callers skip the write in that case.
bool* FlagFor(StatusProperties& properties, std::string_view key) {
  if (key == kInputMonitoring) return &properties.hasKeyboardPermission;
  if (key == kScreenRecording) return &properties.hasRecordingPermission;
  if (key == kAccessibility) return &properties.hasAccessibilityPermission;
  if (key == kMicrophone) return &properties.hasMicPermission;
  return nullptr;
}

std::string Describe(const std::optional<SettingValue>& value) {
  return value ? DescribeSettingValue(*value, true) : std::string("nil");
}

// The length of a line break at `i` (0 when none): LF, VT, FF, CR, NEL, LS, PS.
std::size_t LineBreakAt(std::string_view text, std::size_t i) {
  // 0x0A to 0x0D covers the single-byte breaks, C2 85 is NEL, and E2 80 A8/A9 are LS and PS. A
  // multi-byte form matches only when all of its bytes lie inside the text.
  auto c = static_cast<unsigned char>(text[i]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    auto last = static_cast<unsigned char>(text[i + 2]);
    if (last == 0xA8 || last == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::string ConnectMethodText(std::int64_t connectType) {
  // Only 4 and 2 are named; 0, negative values and every other number read as no connection.
  if (connectType == 4) return "USB";
  if (connectType == 2) return "Wi-Fi";
  return "No connection";
}

std::optional<std::string> PackageVersionFromText(std::string_view text) {
  // Splits on every break and keeps empty pieces: "a\r\nb\nVersion=1.2" gives "a", "b",
  // "Version=1.2", so the result is "1.2", whereas "a\n\nVersion=1.2" makes the third piece empty.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t length = LineBreakAt(text, i)) {
      pieces.push_back(text.substr(start, i - start));
      // A file written on another system ends its lines in CR LF: one break, not two.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') length = 2;
      i += length;
      start = i;
    } else {
      ++i;
    }
  }
  // The text after the last break is always kept, as an empty piece when the text ends in a break.
  pieces.push_back(text.substr(start));
  // An existing but empty third line still yields an empty string, not none.
  if (pieces.size() < 3) return std::nullopt;
  std::string_view line = pieces[2];
  constexpr std::string_view kPrefix = "Version=";
  // The prefix is optional: a third line without it is returned whole.
  if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
  return std::string(line);
}

// Owned by the model alone. Queued closures hold weak pointers and lock them only while they run.
struct observeStatus::Core {
  StatusProperties properties;
  // The last applied hasClientUpdate, for the log line built on a writer's thread.
  std::atomic<bool> hasClientUpdate{false};
  std::function<void()> onChange;
};

const std::vector<std::string>& observeStatus::ObservedKeys() {
  static const std::vector<std::string> keys{kInputMonitoring, kScreenRecording, kAccessibility, kMicrophone,
                                             "ServerName",     "ClientConnectType", "ClientStatus",
                                             "UlmoDeskClient", "InstallClientSuccess"};
  return keys;
}

observeStatus::observeStatus(Dependencies dependencies)
    : m_deps(std::move(dependencies)), m_core(std::make_shared<Core>()) {
  // Defaults are filled in before any reader runs, so the readers use mainQueue, listInterfaces
  // and versionFile without checks.
  if (!m_deps.mainQueue) m_deps.mainQueue = &MainQueue::Shared();
  if (!m_deps.listInterfaces) m_deps.listInterfaces = [] { return ListInterfaceAddresses(); };
  if (!m_deps.versionFile) m_deps.versionFile = ResourceFolder() / "UlmoDeskClient" / "Version.txt";
  // Without a store nothing is observed and the settings readers return at once, but the IP
  // address, app version and package version are still read.
  if (m_deps.userDefault) {
    for (const std::string& key : ObservedKeys()) {
      m_observers.push_back(m_deps.userDefault->AddObserver(
          key, [this, key](const std::optional<SettingValue>&, const std::optional<SettingValue>& newValue) {
            OnSharedDefaultsChanged(key, newValue);
          }));
    }
  }
  // Each read only queues its write, so Properties() shows these values after the main queue has
  // run the closures, in this order.
  ReadIPAddress();
  ReadDeviceName();
  ReadConnectType();
  ReadAppVersion();
  ReadClientVersion();
  ReadPackageClientVersion();
  for (const char* key : {kInputMonitoring, kScreenRecording, kAccessibility, kMicrophone}) ReadPermission(key);
}

observeStatus::~observeStatus() {
  // Waits for a change handler in flight on a writer's thread; queued writes find the core gone.
  if (m_deps.userDefault) {
    for (auto id : m_observers) m_deps.userDefault->RemoveObserver(id);
  }
  m_core.reset();
}

const StatusProperties& observeStatus::Properties() const { return m_core->properties; }

void observeStatus::SetChangeHandler(std::function<void()> handler) { m_core->onChange = std::move(handler); }

// Every write is posted, even from the main thread, so all writes reach the properties through the
// one queue in the order they were handed over.
void observeStatus::Apply(std::function<void(StatusProperties&)> change) {
  std::weak_ptr<Core> weak = m_core;
  m_deps.mainQueue->async([weak, change = std::move(change)] {
    auto core = weak.lock();
    if (!core) return;
    change(core->properties);
    if (core->onChange) {
      // The handler is copied before the call, so a handler that calls SetChangeHandler is not
      // destroyed while it runs.
      auto handler = core->onChange;
      handler();
    }
  });
}

void observeStatus::ReadIPAddress() {
  auto entries = m_deps.listInterfaces();
  // No list, or an empty one, leaves ip as it was rather than clearing it.
  if (!entries || entries->empty()) return;
  // The address is chosen on the calling thread; only the assignment is posted.
  Apply([ip = SelectIPv4Address(*entries)](StatusProperties& p) { p.ip = ip; });
}

void observeStatus::ReadDeviceName() {
  if (!m_deps.userDefault) return;
  auto status = m_deps.userDefault->Dictionary("ClientStatus");
  // ClientStatus must be a dictionary with a text DeviceName; anything else leaves headsetName
  // unchanged.
  if (!status || !status->is_object()) return;
  auto it = status->find("DeviceName");
  if (it == status->end() || !it->is_string()) return;
  std::string name = it->get<std::string>();
  Info("(AboutView) Read device name, " + name + ", from shared user defaults.");
  Apply([name](StatusProperties& p) { p.headsetName = name; });
}

void observeStatus::ReadClientVersion() {
  if (!m_deps.userDefault) return;
  auto client = m_deps.userDefault->Dictionary("UlmoDeskClient");
  // The same rule holds for UlmoDeskClient and its text VersionName.
  if (!client || !client->is_object()) return;
  auto it = client->find("VersionName");
  if (it == client->end() || !it->is_string()) return;
  std::string version = it->get<std::string>();
  Info("(AboutView) Read client version, " + version + ", from shared user defaults.");
  Apply([version](StatusProperties& p) { p.clientVersion = version; });
}

void observeStatus::ReadConnectType() {
  if (!m_deps.userDefault) return;
  std::int64_t type = m_deps.userDefault->Integer("ClientConnectType");
  Info("(AboutView) Read connect type, " + std::to_string(type) + ", from shared user defaults.");
  Apply([text = ConnectMethodText(type)](StatusProperties& p) { p.connectMethod = text; });
}

void observeStatus::ReadPermission(const std::string& key) {
  if (!m_deps.userDefault) return;
  // Unlike the other readers, this one also prints its line to standard output.
  bool granted = m_deps.userDefault->Bool(key);
  InfoAndPrint("(AboutView) Read " + key + ", " + (granted ? "true" : "false") + ", from shared user defaults.");
  Apply([key, granted](StatusProperties& p) {
    if (bool* flag = FlagFor(p, key)) *flag = granted;
  });
}

void observeStatus::ReadAppVersion() {
  // A missing appVersion function and one returning none both end in the unsupported log, leaving
  // appVersion at "0.0".
  auto version = m_deps.appVersion ? m_deps.appVersion() : std::nullopt;
  if (!version) {
    Info("(AboutView) your platform does not support this feature.");
    return;
  }
  Info("(AboutView) Current app version " + *version + ".");
  Apply([v = *version](StatusProperties& p) { p.appVersion = v; });
}

std::optional<std::string> ReadPackageVersionFile(const std::filesystem::path& file) {
  // A single flag for the whole process means the missing-file warning is written once; exchange
  // keeps that true when threads race.
  static std::atomic<bool> missingLogged{false};
  std::error_code exists;
  // An error from the existence test counts as a missing file.
  if (!std::filesystem::exists(file, exists)) {
    if (!missingLogged.exchange(true)) {
      WriteUlmoHubLog(LogLevel::warning,
                      "No headset-client version file at " + file.string() +
                          "; \"Update ULMO Desk\" stays off until it is there beside the package.",
                      "");
    }
    return std::nullopt;
  }
  std::string error;
  auto text = ReadUtf8File(file, &error);
  if (!text) {
    // A read failure is printed rather than logged, and printed on every call.
    std::printf("%s\n", error.c_str());
    return std::nullopt;
  }
  auto version = PackageVersionFromText(*text);
  if (!version) std::printf("The version file has no version line.\n");
  return version;
}

void observeStatus::ReadPackageClientVersion() {
  auto version = ReadPackageVersionFile(*m_deps.versionFile);
  if (!version) return;
  // The global is set at once on the calling thread, ahead of the comparison that runs later on
  // the main queue.
  g_packageClientVersion.Set(*version);
  Info("new client version: " + *version);
  // The comparison uses whatever clientVersion the main queue has applied by then, including
  // writes queued earlier. Its result is copied into the atomic so a later call can log it from
  // another thread.
  Apply([version = *version, core = std::weak_ptr<Core>(m_core)](StatusProperties& p) {
    p.hasClientUpdate = IsOlderVersion(p.clientVersion, version);
    if (auto alive = core.lock()) alive->hasClientUpdate = p.hasClientUpdate;
  });
  // Built before the comparison above has run on the main queue, so it shows the earlier value.
  bool shown = m_core->hasClientUpdate;
  InfoAndPrint(std::string("Need update ? ") + (shown ? "true" : "false") + ".");
}

void observeStatus::OnSharedDefaultsChanged(const std::string& key, const std::optional<SettingValue>& newValue) {
  // Every change is logged and printed, with "nil" for a removed key.
  InfoAndPrint("(AboutView) Changed on key: " + key + ", value: " + Describe(newValue));
  if (key == "ClientConnectType") {
    // A removed or non-numeric value counts as 0, which reads as no connection.
    std::int64_t type = newValue && newValue->is_number() ? newValue->get<std::int64_t>() : 0;
    Info(type == 4 ? "USB connected" : type == 2 ? "Wifi connected" : "Not connection");
    Apply([text = ConnectMethodText(type)](StatusProperties& p) { p.connectMethod = text; });
    // A change of connection also rereads the version file and queues a new hasClientUpdate.
    ReadPackageClientVersion();
  } else if (key == "ClientStatus" || key == "UlmoDeskClient") {
    const bool isStatus = key == "ClientStatus";
    const char* entryName = isStatus ? "DeviceName" : "VersionName";
    // A non-dictionary value is replaced by a one-entry dictionary with neither DeviceName nor
    // VersionName, so the lookup below finds nothing.
    SettingValue dictionary = newValue && newValue->is_object() ? *newValue : SettingValue{{"null", "null"}};
    auto it = dictionary.find(entryName);
    std::optional<SettingValue> entry;
    if (it != dictionary.end()) entry = *it;
    // Unlike the constructor's readers, a missing or non-text entry here clears the property to
    // the empty text.
    std::string text = entry && entry->is_string() ? entry->get<std::string>() : std::string();
    if (isStatus) {
      Info("(AboutView) Read device name, " + Describe(entry) + ", from shared user defaults.");
      Apply([text](StatusProperties& p) { p.headsetName = text; });
    } else {
      InfoAndPrint("(AboutView) Read client version, " + Describe(entry) + ", from shared user defaults.");
      Apply([text](StatusProperties& p) { p.clientVersion = text; });
    }
  } else if (key == "InstallClientSuccess") {
    // This rereads UlmoDeskClient from the store instead of using the new value, so a
    // non-dictionary there leaves clientVersion unchanged.
    ReadClientVersion();
  } else if (key == "ServerName") {
    // A removed or non-text ServerName clears pcName.
    std::string name = newValue && newValue->is_string() ? newValue->get<std::string>() : std::string();
    Apply([name](StatusProperties& p) { p.pcName = name; });
  } else if (key == kInputMonitoring || key == kScreenRecording || key == kAccessibility || key == kMicrophone) {
    // Only a boolean true grants; a removed key, a number or a text all give false.
    bool granted = newValue && newValue->is_boolean() && newValue->get<bool>();
    Apply([key, granted](StatusProperties& p) {
      if (bool* flag = FlagFor(p, key)) *flag = granted;
    });
  }
}

}  // namespace ulmo
