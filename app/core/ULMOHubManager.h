#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "windows/core/UpdateInfo.h"
#include "foundation/runtime/Executor.h"
#include "foundation/runtime/SerialQueue.h"
#include "foundation/settings/SettingsStore.h"

namespace ulmo {

// The application's central state: the texts and flags the menu shows, the agreement gate in front
// of the servers, the nine observed settings keys and the update-information request.
//
// Published properties are written on the main queue only and read there; subscribers are called
// there after each change.
class ULMOHubManager {
 public:
  struct Dependencies {
    // The shared settings' store (m_userDefault); none: every read is skipped.
    std::shared_ptr<SettingsStore> settings;
    // The main queue; MainQueue::Shared() when none.
    Executor* mainQueue = nullptr;
    // The server start's body, run once on m_serviceDispatchQueue.
    std::function<void()> startServers;
    // Sends one GET and calls back with the answer (from any thread); the shared HttpClient when none.
    std::function<void(std::string url, std::function<void(const HttpAnswer&)>)> httpGet;
    // Opens a route; OpenAppWindow when none.
    std::function<void(const std::string&)> openRoute;
    // Creates the log files; SetupLogger when none.
    std::function<void()> setupLogger;
    // The application's short version; none when the build has none.
    std::optional<std::string> shortVersion;
    // How long the agreement poll waits between two readings.
    std::chrono::milliseconds pollInterval{1000};
  };

  // Must run on the main thread.
  explicit ULMOHubManager(Dependencies deps);
  // Removes the settings observers and stops both queues; queued main-queue work that outlives the
  // object does nothing.
  ~ULMOHubManager();
  ULMOHubManager(const ULMOHubManager&) = delete;
  ULMOHubManager& operator=(const ULMOHubManager&) = delete;

  // --- published (main thread) ---
  const std::string& pcName() const { return m_pcName; }
  const std::string& headsetName() const { return m_headsetName; }
  const std::string& connectedDeviceName() const { return m_connectedDeviceName; }
  const std::string& connectMethod() const { return m_connectMethod; }
  bool hasRecordingPermission() const { return m_hasRecordingPermission; }
  bool hasKeyboardPermission() const { return m_hasKeyboardPermission; }
  bool hasAccessibilityPermission() const { return m_hasAccessibilityPermission; }
  bool hasMicPermission() const { return m_hasMicPermission; }
  bool hasPermissionIssue() const { return m_hasPermissionIssue; }
  bool hasUpdate() const { return m_hasUpdate; }

  using SubscriberId = std::uint64_t;
  SubscriberId Subscribe(std::function<void()> onChange);
  void Unsubscribe(SubscriberId id);

  // --- operations ---
  void StartDeskServer();
  void ReadDeviceName();
  void ReadServerName();
  void ReadConnectType();
  bool ReadPermission(const std::string& key);
  void UpdatePermissionIssue();
  void CheckUserAgreement();
  void GetDownloadInfo();
  void OnSharedDefaultsChanged(const std::optional<std::string>& keyPath, const std::optional<SettingValue>& newValue);

  // The nine observed keys, in the order they are registered.
  static const std::vector<std::string>& ObservedKeys();

 private:
  // Lets main-queue work reach the object only while it exists.
  struct Lifeline {
    std::mutex mutex;
    ULMOHubManager* self;
  };
  void OnMain(std::function<void(ULMOHubManager&)> work);
  void Publish();
  void ReadName(const char* key, const char* logText, std::string ULMOHubManager::*field);
  void SetConnectionLine(std::int64_t type, bool atStartUp);
  void SetPermissionFlag(const std::string& key, bool value);

  Dependencies m_deps;
  Executor& m_mainQueue;
  std::shared_ptr<Lifeline> m_lifeline;

  std::string m_pcName;
  std::string m_headsetName;
  std::string m_connectedDeviceName;
  std::string m_connectMethod;
  bool m_hasRecordingPermission = false;
  bool m_hasKeyboardPermission = false;
  bool m_hasAccessibilityPermission = false;
  bool m_hasMicPermission = false;
  bool m_hasPermissionIssue = false;
  bool m_hasUpdate = false;

  SubscriberId m_nextSubscriber = 1;
  std::map<SubscriberId, std::function<void()>> m_subscribers;
  std::vector<SettingsStore::ObserverId> m_observers;

  SerialQueue m_serviceDispatchQueue{"com.ulmohub.servicedispatchqueue"};
  SerialQueue checkAgreementQueue{"com.ulmohub.checkAgreementQueue"};
};

}  // namespace ulmo
