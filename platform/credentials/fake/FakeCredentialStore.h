#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/credentials/CredentialStore.h"

namespace ulmo {

// An in-memory credential store for tests; counts the calls and can start with items in it.
class FakeCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> Read(const CredentialItem& item) override {
    std::lock_guard lock(m_mutex);
    ++reads;
    auto it = m_items.find({item.service, item.account});
    if (it == m_items.end()) return std::nullopt;
    return it->second;
  }
  void Write(const CredentialItem& item, const std::string& secret) override {
    std::lock_guard lock(m_mutex);
    ++writes;
    m_items[{item.service, item.account}] = secret;
  }
  void Delete(const CredentialItem& item) override {
    std::lock_guard lock(m_mutex);
    m_items.erase({item.service, item.account});
  }

  bool IsLasting() const override { return lasting; }

  // --- test side ---
  void Put(const CredentialItem& item, const std::string& secret) {
    std::lock_guard lock(m_mutex);
    m_items[{item.service, item.account}] = secret;
  }
  std::optional<std::string> Peek(const CredentialItem& item) const {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find({item.service, item.account});
    if (it == m_items.end()) return std::nullopt;
    return it->second;
  }

  int reads = 0;
  int writes = 0;
  bool lasting = true;

 private:
  mutable std::mutex m_mutex;
  std::map<std::pair<std::string, std::string>, std::string> m_items;
};

}  // namespace ulmo
