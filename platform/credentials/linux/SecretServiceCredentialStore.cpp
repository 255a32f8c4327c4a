#include "platform/credentials/linux/SecretServiceCredentialStore.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <string>
#include <thread>

#include "foundation/log/Log.h"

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

// No Secret Service exists in this session at all: the session bus cannot be reached (no address and
// none can be started, "disabled:", a socket that is missing or refuses), or the bus has no program
// that provides the service. Nothing can have been stored then, so a lookup is "missing" rather
// than an error to wait out, and the key lives in memory as it must without a service. A bus that
// takes the connection but does not answer in time, or a service that answers with an error, may
// answer later: that stays an error.
bool NoServiceHere(const GError* error, std::chrono::milliseconds limit) {
  if (error && error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return true;
  }
  // The call ran out of time: something took the connection, and asking the bus again would only
  // wait as long once more.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
  CallDeadline deadline(limit);
  GError* busError = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &busError);
  if (bus) {
    g_object_unref(bus);
    return false;
  }
  const bool cancelled = g_error_matches(busError, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_error_free(busError);
  return !cancelled;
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
    m_inMemory = false;
    if (!secret) return {};
    std::string value(secret);
    secret_password_free(secret);
    return {CredentialLookup::Status::Found, std::move(value), ""};
  }
  if (secret) secret_password_free(secret);
  const bool noService = NoServiceHere(error, m_callLimit);
  std::string reason = TakeError(error);
  FallBackLocked(reason);
  if (noService) return {};
  // Not "missing": the item may be there once the service answers again.
  return {CredentialLookup::Status::Error, std::nullopt, reason};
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
    m_inMemory = false;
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
    m_inMemory = false;
    return;
  }
  FallBackLocked(TakeError(error));
}

std::shared_ptr<CredentialStore> SystemCredentialStore() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceCredentialStore>();
  return store;
}

}  // namespace ulmo
