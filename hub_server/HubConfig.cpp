/*
 * Implements the locked configuration dictionary declared in the header. Each accessor holds
 * m_mutex for a single lookup or change. Get, String and Entries return copies, so no caller keeps
 * a reference into m_entries once the lock is released.
 */
#include "hub_server/HubConfig.h"

namespace ulmo {

HubConfig g_hubConfig;

std::optional<HubConfig::Value> HubConfig::Get(const std::string& key) const {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HubConfig::String(const std::string& key) const {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(key);
  // A key that holds a number or an object gives none here, just as a missing key does.
  if (it == m_entries.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

void HubConfig::Set(const std::string& key, Value value) {
  std::lock_guard lock(m_mutex);
  m_entries[key] = std::move(value);
}

void HubConfig::Remove(const std::string& key) {
  std::lock_guard lock(m_mutex);
  m_entries.erase(key);
}

std::map<std::string, HubConfig::Value> HubConfig::Entries() const {
  std::lock_guard lock(m_mutex);
  return m_entries;
}

}  // namespace ulmo
