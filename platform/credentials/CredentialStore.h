#pragma once

#include <chrono>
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

// What a lookup found. Missing means the store answered that no such item exists; Error means it
// did not answer, so the item may well be there.
struct CredentialLookup {
  enum class Status { Found, Missing, Error };
  Status status = Status::Missing;
  std::optional<std::string> secret;  // set when Found
  std::string error;                  // set on Error; never holds a secret
  // On Error, when the store knows when asking again is worth it (a bus that refuses while it starts).
  std::optional<std::chrono::milliseconds> retryAfter = std::nullopt;
};

// The user's credential store. Secrets handed in or out are never logged.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialLookup Lookup(const CredentialItem& item) = 0;
  // The stored secret; none when no item is stored or the store did not answer.
  std::optional<std::string> Read(const CredentialItem& item) { return Lookup(item).secret; }
  // Creates or replaces the item.
  virtual void Write(const CredentialItem& item, const std::string& secret) = 0;
  virtual void Delete(const CredentialItem& item) = 0;
  // Whether what is written outlives this process (false once the store has fallen back to memory).
  virtual bool IsLasting() const = 0;
};

// The process-wide store on the desktop's Secret Service. A secret written while no Secret Service
// answers lives in this process's memory until it ends (one warning says so); it never goes to a
// file. Where the session bus cannot be reached at all (none configured, "disabled:", a socket that
// is missing) there is no service, and a lookup finds nothing; a socket that is there but refuses
// or drops the connection is an error for a while (a bus that is still starting), and only then no
// service. A lookup that a reachable bus or service does not answer is an error, never "missing".
// Every caller gets the same object, so the in-memory fallback is shared too.
std::shared_ptr<CredentialStore> SystemCredentialStore();

}  // namespace ulmo
