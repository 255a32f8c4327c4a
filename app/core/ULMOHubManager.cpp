/*
 * Holds the tray menu's state: it reads the shared settings at construction, then observes the
 * listed keys and updates its fields through OnMain, whose work runs on the main queue and ends
 * with Publish to tell every subscriber. A Lifeline shared with queued and HTTP work lets
 * callbacks that arrive after destruction find a null self and do nothing. The user agreement is
 * polled on its own queue until it reads "YES", after which the server start runs on the service
 * queue. Update checks go to the configured service at start and on each connection change.
 */
#include "app/core/ULMOHubManager.h"

#include "app/core/AppConfig.h"
#include "app/core/HttpClient.h"
#include "foundation/log/Log.h"
#include "foundation/runtime/MainQueue.h"
#include "foundation/shell/AppRoutes.h"

namespace ulmo {

namespace {

constexpr const char* kInputMonitoring = "Input Monitoring Permission";
constexpr const char* kScreenRecording = "Screen Recording Permission";
constexpr const char* kAccessibility = "Accessibility Permission";
constexpr const char* kMicrophone = "Microphone Permission";

void Info(const std::string& text) { WriteUlmoHubLog(LogLevel::info, "(ULMOHubManager) " + text, ""); }

const char* BoolText(bool value) { return value ? "true" : "false"; }

// Integers pass as they are; a float passes only when whole, so 2.0 gives 2 and 2.5 gives nothing;
// any other type gives nothing.
std::optional<std::int64_t> AsInteger(const std::optional<SettingValue>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// The keys observed at construction; a key not listed never reaches the change handler.
const std::vector<std::string>& ULMOHubManager::ObservedKeys() {
  static const std::vector<std::string> keys{"PairingIndex",    "ClientConnectType", "ServerName",
                                             "DeviceName",      "AllowPairingIndex", kInputMonitoring,
                                             kScreenRecording,  kAccessibility,      kMicrophone};
  return keys;
}

// The executor reference must outlive the manager; without one the shared main queue is used.
ULMOHubManager::ULMOHubManager(Dependencies deps)
    : m_deps(std::move(deps)),
      m_mainQueue(m_deps.mainQueue ? *m_deps.mainQueue : MainQueue::Shared()),
      m_lifeline(std::make_shared<Lifeline>()) {
  // Queued work reaches the manager only through this pointer, which the destructor clears.
  m_lifeline->self = this;
  if (!m_deps.openRoute) m_deps.openRoute = [](const std::string& url) { OpenAppWindow(url); };
  if (!m_deps.httpGet) {
    m_deps.httpGet = [](std::string url, std::function<void(const HttpAnswer&)> done) {
      HttpClient::Shared().Get(std::move(url), std::move(done));
    };
  }
  // The logger is set up before the version line so that line is logged.
  if (m_deps.setupLogger) {
    m_deps.setupLogger();
  } else {
    SetupLogger();
  }
  // The version line carries no writer's name.
  WriteUlmoHubLog(LogLevel::info, "UlmoHub version " + m_deps.shortVersion.value_or(""), "");
  // Names are posted to the main queue before the connect type, so SetConnectionLine sees them:
  // with ServerName "PC1" and type 0 the line reads "Computer name: PC1". Permission flags are
  // read directly, so the posted issue check sees all four.
  CheckUserAgreement();
  for (const char* key : {kInputMonitoring, kScreenRecording, kAccessibility, kMicrophone}) ReadPermission(key);
  ReadServerName();
  ReadDeviceName();
  ReadConnectType();
  UpdatePermissionIssue();
  GetDownloadInfo();
  // Each observer captures its key so the shared handler knows which setting changed; the ids are
  // kept for removal.
  if (m_deps.settings) {
    for (const auto& key : ObservedKeys()) {
      m_observers.push_back(m_deps.settings->AddObserver(
          key, [this, key](const std::optional<SettingValue>&, const std::optional<SettingValue>& newValue) {
            OnSharedDefaultsChanged(key, newValue);
          }));
    }
  }
}

ULMOHubManager::~ULMOHubManager() {
  if (m_deps.settings) {
    // Observers are removed first so no change handler runs during teardown.
    for (auto id : m_observers) m_deps.settings->RemoveObserver(id);
  }
  // Both queues stop before self is cleared, then the lock makes work already taken off the main
  // queue see either the object or null.
  checkAgreementQueue.Stop();
  m_serviceDispatchQueue.Stop();
  std::lock_guard lock(m_lifeline->mutex);
  m_lifeline->self = nullptr;
}

void ULMOHubManager::OnMain(std::function<void(ULMOHubManager&)> work) {
  // The lifeline is captured by shared_ptr, so it outlives the manager.
  m_mainQueue.async([lifeline = m_lifeline, work = std::move(work)] {
    // Main-queue work runs on the main thread, where the object is also destroyed, so the lock
    // only guards against a destructor running on another thread in tests.
    std::unique_lock lock(lifeline->mutex);
    ULMOHubManager* self = lifeline->self;
    lock.unlock();
    if (self) work(*self);
  });
}

ULMOHubManager::SubscriberId ULMOHubManager::Subscribe(std::function<void()> onChange) {
  // Ids only increase and are never reused.
  SubscriberId id = m_nextSubscriber++;
  m_subscribers.emplace(id, std::move(onChange));
  return id;
}

void ULMOHubManager::Unsubscribe(SubscriberId id) { m_subscribers.erase(id); }

void ULMOHubManager::Publish() {
  // A subscriber may unsubscribe itself or others while being told.
  auto copy = m_subscribers;
  for (auto& [id, callback] : copy) {
    if (m_subscribers.count(id) && callback) callback();
  }
}

void ULMOHubManager::StartDeskServer() {
  // The start function is copied when posted; an empty one does nothing.
  m_serviceDispatchQueue.async([start = m_deps.startServers] {
    if (start) start();
  });
}

// The pointer to member lets one function fill either name; an absent key leaves the field
// unchanged and logs nothing.
void ULMOHubManager::ReadName(const char* key, const char* logText, std::string ULMOHubManager::*field) {
  if (!m_deps.settings) return;
  auto name = m_deps.settings->String(key);
  if (!name) return;
  Info(std::string(logText) + *name + ", from shared user defaults.");
  OnMain([name = *name, field](ULMOHubManager& self) {
    self.*field = name;
    self.Publish();
  });
}

void ULMOHubManager::ReadServerName() { ReadName("ServerName", "Read pc name (ServerName), ", &ULMOHubManager::m_pcName); }

void ULMOHubManager::ReadDeviceName() { ReadName("DeviceName", "Read device name, ", &ULMOHubManager::m_headsetName); }

void ULMOHubManager::ReadConnectType() {
  if (!m_deps.settings) return;
  std::int64_t type = m_deps.settings->Integer("ClientConnectType");
  Info("Read connect type, " + std::to_string(type) + ", from shared user defaults.");
  // 2 is Wi-Fi and 4 is USB; any other value is logged as no connection.
  Info(type == 2 ? "Wifi connected" : (type == 4 ? "USB connected" : "Not connection"));
  OnMain([type](ULMOHubManager& self) { self.SetConnectionLine(type, true); });
}

void ULMOHubManager::SetConnectionLine(std::int64_t type, bool atStartUp) {
  // At start-up type 4 with headset "H" gives "USB" and "Computer name: H"; a later change to type
  // 2 gives "Wi-Fi" and "Connected : H (Wi-Fi)". Any other type shows the computer name, with a
  // spacing that differs between the two cases.
  if (type == 4 || type == 2) {
    m_connectMethod = type == 4 ? "USB" : "Wi-Fi";
    // A type left from an earlier run shows only until the server start writes 0; it names the
    // headset as the change handler does, with the start-up prefix.
    m_connectedDeviceName = atStartUp ? "Computer name: " + m_headsetName
                                      : "Connected : " + m_headsetName + (type == 4 ? " (USB)" : " (Wi-Fi)");
  } else {
    m_connectMethod = "No connection";
    m_connectedDeviceName = (atStartUp ? "Computer name: " : "Computer name : ") + m_pcName;
  }
  Publish();
}

bool ULMOHubManager::ReadPermission(const std::string& key) {
  // Without a store the flag is left as it was and false is returned.
  if (!m_deps.settings) return false;
  bool value = m_deps.settings->Bool(key);
  Info("Read " + key + ", " + BoolText(value) + ", from shared user defaults.");
  SetPermissionFlag(key, value);
  return value;
}

void ULMOHubManager::SetPermissionFlag(const std::string& key, bool value) {
  // A key that is not one of the four permissions changes nothing.
  if (key == kInputMonitoring) {
    m_hasKeyboardPermission = value;
  } else if (key == kScreenRecording) {
    m_hasRecordingPermission = value;
  } else if (key == kAccessibility) {
    m_hasAccessibilityPermission = value;
  } else if (key == kMicrophone) {
    m_hasMicPermission = value;
  }
}

void ULMOHubManager::UpdatePermissionIssue() {
  OnMain([](ULMOHubManager& self) {
    // Any one permission missing counts as an issue.
    self.m_hasPermissionIssue = !(self.m_hasKeyboardPermission && self.m_hasRecordingPermission &&
                                  self.m_hasAccessibilityPermission && self.m_hasMicPermission);
    Info(std::string("Has permission issue? ") + BoolText(self.m_hasPermissionIssue));
    self.Publish();
  });
}

void ULMOHubManager::CheckUserAgreement() {
  bool given = false;
  if (m_deps.settings) {
    auto agreement = m_deps.settings->String("UserAgreement");
    // Only the exact text "YES" counts as given.
    given = agreement && *agreement == "YES";
  }
  // Captures this; the destructor stops this queue before the object goes.
  checkAgreementQueue.async([this, given] {
    if (given) {
      // The start itself runs on the service queue, so the agreement queue does not wait for it.
      StartDeskServer();
      Info("Start UlmoDesk Server.");
      return;
    }
    // The queue waits without holding its thread, so stopping it does not wait out the interval.
    checkAgreementQueue.after(m_deps.pollInterval, [this] {
      CheckUserAgreement();
      Info("Postpone start UlmoDesk Server.");
    });
  });
}

void ULMOHubManager::GetDownloadInfo() {
  AppAddresses addresses = ReadAppAddresses(m_deps.settings.get());
  // With no service address no request is made.
  if (addresses.updateService.empty()) {
    // The first call is the one at start; later ones (each connection change, each menu opening)
    // would only repeat it.
    if (!m_updateChecksOffLogged.exchange(true)) {
      Info("Update checks are off: no update service is configured (setting \"" +
           std::string(kUpdateServiceAddressKey) + "\").");
    }
    return;
  }
  // The API key goes into the request URL and into OnDownloadInfo, and into no log line here.
  std::string url = DownloadInfoUrl(addresses.updateService, addresses.updateApiKey);
  auto lifeline = m_lifeline;
  Executor* mainQueue = &m_mainQueue;
  auto version = m_deps.shortVersion;
  // The lifeline is captured rather than this, so an answer arriving after destruction finds a
  // null self and is dropped.
  m_deps.httpGet(std::move(url), [lifeline, mainQueue, version, key = addresses.updateApiKey](const HttpAnswer& answer) {
    OnDownloadInfo(answer, *mainQueue, version, [lifeline](bool hasUpdate) {
      std::unique_lock lock(lifeline->mutex);
      ULMOHubManager* self = lifeline->self;
      lock.unlock();
      if (!self) return;
      self->m_hasUpdate = hasUpdate;
      self->Publish();
    }, key);
  });
}

void ULMOHubManager::OnSharedDefaultsChanged(const std::optional<std::string>& keyPath,
                                             const std::optional<SettingValue>& newValue) {
  Info("Changed on key: " + keyPath.value_or("nil") + ", value: " +
       (newValue ? DescribeSettingValue(*newValue, false) : std::string("nil")));
  // A change without a key only recomputes the permission issue.
  if (!keyPath) {
    UpdatePermissionIssue();
    return;
  }
  const std::string& key = *keyPath;
  if (key == "PairingIndex") {
    // Only a non-empty string opens the QR code window; an empty or removed value does nothing.
    if (newValue && newValue->is_string() && !newValue->get_ref<const std::string&>().empty()) {
      m_deps.openRoute("myApp://myQRCode");
    }
    return;
  }
  if (key == "ClientConnectType") {
    auto type = AsInteger(newValue).value_or(0);
    // A missing or unknown value becomes 0, shown as no connection.
    if (type != 4 && type != 2) type = 0;
    Info(type == 4 ? "USB connected" : (type == 2 ? "Wifi connected" : "No connection"));
    OnMain([type](ULMOHubManager& self) { self.SetConnectionLine(type, false); });
    // Each connection change checks for updates again.
    GetDownloadInfo();
    return;
  }
  if (key == "ServerName" || key == "DeviceName") {
    // A removed or non-string value sets the name to empty.
    std::string text = newValue && newValue->is_string() ? newValue->get<std::string>() : std::string();
    bool server = key == "ServerName";
    OnMain([server, text](ULMOHubManager& self) {
      (server ? self.m_pcName : self.m_headsetName) = text;
      self.Publish();
    });
    return;
  }
  // Observed but only logged.
  if (key == "AllowPairingIndex") return;
  if (key == kInputMonitoring || key == kScreenRecording || key == kAccessibility || key == kMicrophone) {
    // A removed or non-boolean value counts as false.
    bool value = newValue && newValue->is_boolean() && newValue->get<bool>();
    OnMain([key, value](ULMOHubManager& self) { self.SetPermissionFlag(key, value); });
  }
  // Posted after the flag update, so on the main queue the issue is recomputed with the new flag.
  UpdatePermissionIssue();
}

}  // namespace ulmo
