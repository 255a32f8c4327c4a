#pragma once

#include <memory>
#include <optional>
#include <string>

namespace ulmo {

// Names one secret in the user's credential store.
struct CredentialItem {
  std::string service;
  std::string account;
  std::string label;  // what a keyring browser shows
};

// The item that holds the hub's pairing key. The hub server writes it; the pairing window reads it.
const CredentialItem& PairingKeyItem();

// The user's credential store. Secrets handed in or out are never logged.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret; none when no item is stored.
  virtual std::optional<std::string> Read(const CredentialItem& item) = 0;
  // Creates or replaces the item.
  virtual void Write(const CredentialItem& item, const std::string& secret) = 0;
  virtual void Delete(const CredentialItem& item) = 0;
  // Whether what is written outlives this process (false once the store has fallen back to memory).
  virtual bool IsLasting() const = 0;
};

// The process-wide store on the desktop's Secret Service. Where no Secret Service answers, secrets
// live in this process's memory until it ends (one warning says so); they never go to a file.
// Every caller gets the same object, so the in-memory fallback is shared too.
std::shared_ptr<CredentialStore> SystemCredentialStore();

}  // namespace ulmo
