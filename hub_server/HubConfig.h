#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ulmo {

// The hub's configuration dictionary ("SystemKey", "ServerName"). Every access takes one lock held
// only for that access, so a reader on another thread (the USB module's connect reply) sees an
// entry's old or new value whole, never a mix.
class HubConfig {
 public:
  using Value = nlohmann::json;

  std::optional<Value> Get(const std::string& key) const;
  // The entry when it holds a text; none when it is missing or of another kind.
  std::optional<std::string> String(const std::string& key) const;
  void Set(const std::string& key, Value value);
  void Remove(const std::string& key);
  // A copy of every entry.
  std::map<std::string, Value> Entries() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, Value> m_entries;
};

inline constexpr const char* kHubConfigSystemKey = "SystemKey";
inline constexpr const char* kHubConfigServerName = "ServerName";
// What the computer calls itself when neither the settings nor the host name give a name.
inline constexpr const char* kDefaultServerName = "ULMO Hub Mac";

// The process-wide configuration, filled by the hub server before it builds its channel.
extern HubConfig g_hubConfig;

}  // namespace ulmo
