#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/credentials/CredentialStore.h"

using GError = struct _GError;

namespace ulmo {

// Secret Service backend (libsecret). Every call asks the service again, so one that did not answer
// at start does not decide the whole run. A secret whose write the service did not take is kept in
// memory and read from there for the rest of the run.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // A call the service has not finished within the limit is cancelled and counts as unanswered
  // (a keyring that waits for an unlock prompt nobody sees must not hold its caller for ever).
  // A session bus whose socket is there but refuses or drops the connection (still starting, say)
  // is asked again for refusalWindow before the store takes it that there is no service.
  explicit SecretServiceCredentialStore(std::chrono::milliseconds callLimit = std::chrono::seconds(5),
                                        std::chrono::milliseconds refusalWindow = std::chrono::seconds(10))
      : m_callLimit(callLimit), m_refusalWindow(refusalWindow) {}

  CredentialLookup Lookup(const CredentialItem& item) override;
  void Write(const CredentialItem& item, const std::string& secret) override;
  void Delete(const CredentialItem& item) override;
  bool IsLasting() const override { return !InMemoryOnly(); }

  // True while the service's last answer was an error (what is written now stays in memory).
  bool InMemoryOnly() const;

 private:
  using Key = std::pair<std::string, std::string>;
  void FallBackLocked(const std::string& reason);
  // What a failed lookup means, with the service's error taken.
  CredentialLookup FailedLookupLocked(GError* error);
  // What is left of the window that the first refusal of this run of them opened.
  std::chrono::milliseconds RefusalWindowLeftLocked();
  // The call succeeded: a later refusal starts its own window.
  void AnsweredLocked();

  const std::chrono::milliseconds m_callLimit;
  const std::chrono::milliseconds m_refusalWindow;
  std::optional<std::chrono::steady_clock::time_point> m_refusedSince;
  bool m_refusalLogged = false;
  mutable std::mutex m_mutex;
  bool m_inMemory = false;
  bool m_warned = false;
  std::map<Key, std::string> m_memory;
};

}  // namespace ulmo
