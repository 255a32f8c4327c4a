#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/runtime/Executor.h"
#include "foundation/settings/SettingsStore.h"
#include "windows/kit/InterfaceLister.h"

namespace ulmo {

// The version of the headset-client package the application carries; empty until a status model
// has read it. Written on whichever thread reads the version file, read on the main thread.
class PackageClientVersion {
 public:
  std::string Get() const;
  void Set(std::string version);

 private:
  mutable std::mutex m_mutex;
  std::string m_version;
};
extern PackageClientVersion g_packageClientVersion;

// The text of "ClientConnectType": 4 "USB", 2 "Wi-Fi", anything else "No connection".
std::string ConnectMethodText(std::int64_t connectType);
// The version on the third line of the version file ("Version=" taken off); none with fewer lines.
// CR LF is one line break, as are LF, CR and the other line-break characters on their own.
std::optional<std::string> PackageVersionFromText(std::string_view text);
// The version of the headset-client package the program carries, from its version file; the one
// reader of that file. A missing file is logged once per process, an unreadable one each time.
std::optional<std::string> ReadPackageVersionFile(const std::filesystem::path& file);

// What the status and permission windows show.
struct StatusProperties {
  std::string pcName;
  std::string ip;
  std::string headsetName;
  std::string connectMethod;
  std::string appVersion = "0.0";
  std::string clientVersion;
  bool hasClientUpdate = false;
  bool hasRecordingPermission = false;
  bool hasKeyboardPermission = false;
  bool hasAccessibilityPermission = false;
  bool hasMicPermission = true;
};

// The status model: mirrors a few shared-settings keys into properties. Readers and key changes
// may run on any thread; the properties are written only on the main queue, in the order the
// changes came, and the change handler runs there after each write. Once the model is destroyed
// (main thread) no observer runs and no queued write touches it.
class observeStatus {
 public:
  struct Dependencies {
    // The shared settings suite; none plays a suite that cannot be opened.
    std::shared_ptr<SettingsStore> userDefault;
    // Where the properties change; the process's main queue when none.
    Executor* mainQueue = nullptr;
    // The interface list; the system's when empty.
    std::function<std::optional<std::vector<InterfaceEntry>>()> listInterfaces;
    // The application's version; none gives "your platform does not support this feature".
    std::function<std::optional<std::string>()> appVersion;
    // The version file; "UlmoDeskClient/Version.txt" of the resource folder when none.
    std::optional<std::filesystem::path> versionFile;
  };

  explicit observeStatus(Dependencies dependencies);
  ~observeStatus();
  observeStatus(const observeStatus&) = delete;
  observeStatus& operator=(const observeStatus&) = delete;

  // Main thread: the properties as last applied, and the handler called after each change.
  const StatusProperties& Properties() const;
  void SetChangeHandler(std::function<void()> handler);

  void ReadIPAddress();
  void ReadDeviceName();
  void ReadClientVersion();
  void ReadConnectType();
  void ReadPermission(const std::string& key);
  void ReadAppVersion();
  void ReadPackageClientVersion();

  // One change of an observed key, on the writer's thread.
  void OnSharedDefaultsChanged(const std::string& key, const std::optional<SettingValue>& newValue);

  // The nine keys the model observes.
  static const std::vector<std::string>& ObservedKeys();

 private:
  struct Core;
  // Hands a property change to the main queue; dropped once the model is gone.
  void Apply(std::function<void(StatusProperties&)> change);

  Dependencies m_deps;
  std::shared_ptr<Core> m_core;
  std::vector<SettingsStore::ObserverId> m_observers;
};

}  // namespace ulmo
