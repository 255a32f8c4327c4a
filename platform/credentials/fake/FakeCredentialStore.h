#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "platform/credentials/CredentialStore.h"

namespace ulmo {

// An in-memory credential store for tests; counts the calls, can start with items in it and can
// fail a number of lookups as a Secret Service that does not answer yet.
class FakeCredentialStore final : public CredentialStore {
 public:
  CredentialLookup Lookup(const CredentialItem& item) override {
    std::lock_guard lock(m_mutex);
    ++reads;
    if (failingLookups > 0) {
      --failingLookups;
      return {CredentialLookup::Status::Error, std::nullopt, "the service did not answer", failingRetryAfter};
    }
    auto it = m_items.find({item.service, item.account});
    if (it == m_items.end()) return {};
    return {CredentialLookup::Status::Found, it->second, ""};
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

  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> failingLookups{0};
  // What the failing lookups say about asking again; set before the first lookup.
  std::optional<std::chrono::milliseconds> failingRetryAfter;
  bool lasting = true;

 private:
  mutable std::mutex m_mutex;
  std::map<std::pair<std::string, std::string>, std::string> m_items;
};

}  // namespace ulmo
