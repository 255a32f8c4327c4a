#include "platform/credentials/linux/SecretServiceCredentialStore.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <string>
#include <thread>

#include "foundation/log/Log.h"
#include "platform/credentials/linux/SessionBusAddress.h"

namespace ulmo {

namespace {

const SecretSchema& Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.ulmohub.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// Takes the error's text and frees it. libsecret's messages name the bus or the object, never a
// secret.
std::string TakeError(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Cancels the call it is handed to once the limit passes, unless the call finished first.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit) : m_cancellable(g_cancellable_new()) {
    m_watch = std::thread([this, limit] {
      std::unique_lock lock(m_mutex);
      if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) g_cancellable_cancel(m_cancellable);
    });
  }
  ~CallDeadline() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_watch.join();
    g_object_unref(m_cancellable);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  GCancellable* get() const { return m_cancellable; }

 private:
  GCancellable* m_cancellable;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_watch;
};

enum class BusState { Reachable, Missing, Refusing, Unanswered };

// What the session bus does about a connection: no Secret Service can exist where it names no
// socket ("disabled:", a path that is not there, nothing configured); a socket that is there may
// refuse or drop the connection while its bus starts; a bus that takes the connection but does not
// answer in time may answer later.
BusState SessionBusState(std::chrono::milliseconds limit) {
  if (!SessionBusSocketExists()) return BusState::Missing;
  CallDeadline deadline(limit);
  GError* busError = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &busError);
  if (bus) {
    g_object_unref(bus);
    return BusState::Reachable;
  }
  const bool cancelled = g_error_matches(busError, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(busError);
  return cancelled ? BusState::Unanswered : BusState::Refusing;
}

}  // namespace

bool SecretServiceCredentialStore::InMemoryOnly() const {
  std::lock_guard lock(m_mutex);
  return m_inMemory;
}

void SecretServiceCredentialStore::FallBackLocked(const std::string& reason) {
  m_inMemory = true;
  if (m_warned) return;
  m_warned = true;
  WriteUlmoHubLog(LogLevel::warning,
                  "No Secret Service reachable (" + reason +
                      "): the pairing key is kept in memory for this run only",
                  "");
}

CredentialLookup SecretServiceCredentialStore::Lookup(const CredentialItem& item) {
  std::lock_guard lock(m_mutex);
  // What was written while the service did not answer is this run's value.
  if (auto it = m_memory.find({item.service, item.account}); it != m_memory.end()) {
    return {CredentialLookup::Status::Found, it->second, ""};
  }
  GError* error = nullptr;
  gchar* secret = nullptr;
  {
    CallDeadline deadline(m_callLimit);
    secret = secret_password_lookup_sync(&Schema(), deadline.get(), &error, "service", item.service.c_str(),
                                         "account", item.account.c_str(), nullptr);
  }
  if (!error) {
    AnsweredLocked();
    if (!secret) return {};
    std::string value(secret);
    secret_password_free(secret);
    return {CredentialLookup::Status::Found, std::move(value), ""};
  }
  if (secret) secret_password_free(secret);
  return FailedLookupLocked(error);
}

CredentialLookup SecretServiceCredentialStore::FailedLookupLocked(GError* error) {
  // The bus answered that no program provides the service: nothing can have been stored.
  bool noService = error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                                     error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  // A call that ran out of time reached something; asking the bus again would only wait as long.
  const bool timedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  const bool notConnected = error->domain == G_IO_ERROR &&
                            (error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_CONNECTION_CLOSED ||
                             error->code == G_IO_ERROR_BROKEN_PIPE || error->code == G_IO_ERROR_CLOSED ||
                             error->code == G_IO_ERROR_NOT_CONNECTED);
  std::string reason = TakeError(error);
  if (!noService && !timedOut) {
    switch (SessionBusState(m_callLimit)) {
      case BusState::Missing: noService = true; break;
      case BusState::Refusing: {
        auto left = RefusalWindowLeftLocked();
        if (left > std::chrono::milliseconds::zero()) {
          if (!m_refusalLogged) {
            m_refusalLogged = true;
            WriteUlmoHubLog(LogLevel::warning,
                            "The session bus refuses the connection (" + reason + "); it is asked again for up to " +
                                std::to_string(m_refusalWindow.count() / 1000) + " s",
                            "");
          }
          // Not the fallback yet: a bus that is starting holds the key that paired the headsets.
          return {CredentialLookup::Status::Error, std::nullopt, reason,
                  std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1))};
        }
        noService = true;
        break;
      }
      case BusState::Reachable:
        // The bus came up between the call and the look at it: ask again at once (within the same
        // window, so a call that keeps failing so goes the usual way of errors in the end).
        if (notConnected && RefusalWindowLeftLocked() > std::chrono::milliseconds::zero()) {
          return {CredentialLookup::Status::Error, std::nullopt, reason, std::chrono::milliseconds(100)};
        }
        break;
      case BusState::Unanswered: break;
    }
  }
  FallBackLocked(reason);
  if (noService) return {};
  // Not "missing": the item may be there once the service answers again.
  return {CredentialLookup::Status::Error, std::nullopt, reason, std::nullopt};
}

std::chrono::milliseconds SecretServiceCredentialStore::RefusalWindowLeftLocked() {
  auto now = std::chrono::steady_clock::now();
  if (!m_refusedSince) m_refusedSince = now;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*m_refusedSince + m_refusalWindow - now);
}

void SecretServiceCredentialStore::AnsweredLocked() {
  m_inMemory = false;
  m_refusedSince.reset();
  m_refusalLogged = false;
}

void SecretServiceCredentialStore::Write(const CredentialItem& item, const std::string& secret) {
  std::lock_guard lock(m_mutex);
  GError* error = nullptr;
  gboolean stored = FALSE;
  {
    CallDeadline deadline(m_callLimit);
    stored = secret_password_store_sync(&Schema(), SECRET_COLLECTION_DEFAULT, item.label.c_str(), secret.c_str(),
                                        deadline.get(), &error, "service", item.service.c_str(), "account",
                                        item.account.c_str(), nullptr);
  }
  if (stored && !error) {
    AnsweredLocked();
    m_memory.erase({item.service, item.account});
    return;
  }
  FallBackLocked(TakeError(error));
  m_memory[{item.service, item.account}] = secret;
}

void SecretServiceCredentialStore::Delete(const CredentialItem& item) {
  std::lock_guard lock(m_mutex);
  m_memory.erase({item.service, item.account});
  GError* error = nullptr;
  {
    CallDeadline deadline(m_callLimit);
    secret_password_clear_sync(&Schema(), deadline.get(), &error, "service", item.service.c_str(), "account",
                               item.account.c_str(), nullptr);
  }
  if (!error) {
    AnsweredLocked();
    return;
  }
  FallBackLocked(TakeError(error));
}

std::shared_ptr<CredentialStore> SystemCredentialStore() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceCredentialStore>();
  return store;
}

}  // namespace ulmo
