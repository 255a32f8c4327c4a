#include "platform/credentials/linux/SecretServiceCredentialStore.h"

#include <libsecret/secret.h>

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
  gchar* secret = secret_password_lookup_sync(&Schema(), nullptr, &error, "service", item.service.c_str(),
                                              "account", item.account.c_str(), nullptr);
  if (!error) {
    m_inMemory = false;
    if (!secret) return {};
    std::string value(secret);
    secret_password_free(secret);
    return {CredentialLookup::Status::Found, std::move(value), ""};
  }
  if (secret) secret_password_free(secret);
  // Not "missing": the item may be there once the service answers again.
  std::string reason = TakeError(error);
  FallBackLocked(reason);
  return {CredentialLookup::Status::Error, std::nullopt, reason};
}

void SecretServiceCredentialStore::Write(const CredentialItem& item, const std::string& secret) {
  std::lock_guard lock(m_mutex);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(&Schema(), SECRET_COLLECTION_DEFAULT, item.label.c_str(),
                                                secret.c_str(), nullptr, &error, "service",
                                                item.service.c_str(), "account", item.account.c_str(), nullptr);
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
  secret_password_clear_sync(&Schema(), nullptr, &error, "service", item.service.c_str(), "account",
                             item.account.c_str(), nullptr);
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
