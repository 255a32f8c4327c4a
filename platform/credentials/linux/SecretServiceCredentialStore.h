#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/credentials/CredentialStore.h"

namespace ulmo {

// Secret Service backend (libsecret). The first failure to reach the service switches the store to
// memory for the rest of the run; from then on it does not ask the service again, so what was
// written stays readable.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  SecretServiceCredentialStore() = default;

  std::optional<std::string> Read(const CredentialItem& item) override;
  void Write(const CredentialItem& item, const std::string& secret) override;
  void Delete(const CredentialItem& item) override;
  bool IsLasting() const override { return !InMemoryOnly(); }

  // True once the store has fallen back to memory.
  bool InMemoryOnly() const;

 private:
  using Key = std::pair<std::string, std::string>;
  void FallBackLocked(const std::string& reason);

  mutable std::mutex m_mutex;
  bool m_inMemory = false;
  std::map<Key, std::string> m_memory;
};

}  // namespace ulmo
