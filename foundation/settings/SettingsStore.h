#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ulmo {

using SettingValue = nlohmann::json;

// The key-value store of one settings suite. Values are JSON (text, Bool, integers, doubles,
// dictionaries, arrays, null), kept in memory and persisted to <config>/<suite>/ by
// write-to-temp, fsync and rename. There is one store per suite in the process: every Open() of the
// same suite returns the same object, so every handle sees the same values and observers.
class SettingsStore {
 public:
  using ObserverId = std::uint64_t;
  // Old and new value (none when the key was missing / removed).
  using Observer = std::function<void(const std::optional<SettingValue>& oldValue,
                                      const std::optional<SettingValue>& newValue)>;

  // The store of a suite below ConfigFolder(); none when the folder cannot be made.
  static std::shared_ptr<SettingsStore> Open(const std::string& suite);
  // The store of a suite below another folder (tests); the same folder and suite give the same store.
  static std::shared_ptr<SettingsStore> OpenAt(const std::filesystem::path& configRoot, const std::string& suite);
  // Forgets every open store, so the next Open() reads from disk again (tests simulate a restart).
  static void ForgetAllForTests();
  // Makes reading the file fail: called with "open" or "read" before each, an errno other than 0
  // fails that step with it. None restores normal reading.
  static void SetReadFaultForTests(std::function<int(std::string_view stage)> fault);

  // Readers: missing key gives none / 0 / false / none.
  std::optional<std::string> String(const std::string& key) const;
  std::int64_t Integer(const std::string& key) const;
  bool Bool(const std::string& key) const;
  std::optional<SettingValue> Dictionary(const std::string& key) const;
  std::optional<SettingValue> Object(const std::string& key) const;

  // Both keep the value in memory and give whether it reached the file (a value equal to the stored
  // one needs no write). While the file could not be read it is never saved over: the value stays
  // in memory and false is returned.
  bool Set(const std::string& key, SettingValue value);
  bool Remove(const std::string& key);

  // Observers run synchronously on the writer's thread after the store's lock is released.
  ObserverId AddObserver(const std::string& key, Observer observer);
  // Once this returns the observer is not running and is not called again, so its owner may go
  // away. It waits for a call in progress on another thread: an observer must not wait for a thread
  // that is removing it. An observer may remove itself.
  void RemoveObserver(ObserverId id);

  const std::filesystem::path& FilePath() const;

  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

 private:
  struct Impl;
  explicit SettingsStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// The value's text as the write log line shows it: texts verbatim (quoted when `debug`, and always
// inside arrays and dictionaries), dictionaries as ["key": value, ...], an empty one as [:].
std::string DescribeSettingValue(const SettingValue& value, bool debug);

// The suite the whole application shares.
inline constexpr const char* kAppGroupSuite = "N3RQ7LDX2K.group.com.zyl.ulmohub";

// The application's typed writers, each logging the value it writes to the hub log.
class SystemSettings {
 public:
  static SystemSettings& shared();
  // A private instance on a given store (none: every write fails with a log line).
  explicit SystemSettings(std::shared_ptr<SettingsStore> store);

  void WriteAny(const std::string& key, const std::optional<SettingValue>& value);
  void WriteInt(const std::string& key, std::int64_t value);
  void WriteString(const std::string& key, const std::string& value);
  void WriteDictionary(const std::string& key, const SettingValue& value);
  void WriteInt64(const std::string& key, std::int64_t value);
  void WriteValue(const std::string& key, const SettingValue& value);
  void WriteBool(const std::string& key, bool value);

  std::string m_appGroupID = kAppGroupSuite;
  std::shared_ptr<SettingsStore> m_userDefault;
};

}  // namespace ulmo
