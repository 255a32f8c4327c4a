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
  if (m_inMemory) return;
  m_inMemory = true;
  WriteUlmoHubLog(LogLevel::warning,
                  "No Secret Service reachable (" + reason +
                      "): the pairing key is kept in memory for this run only",
                  "");
}

std::optional<std::string> SecretServiceCredentialStore::Read(const CredentialItem& item) {
  std::lock_guard lock(m_mutex);
  if (!m_inMemory) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&Schema(), nullptr, &error, "service", item.service.c_str(),
                                                "account", item.account.c_str(), nullptr);
    if (!error) {
      if (!secret) return std::nullopt;
      std::string value(secret);
      secret_password_free(secret);
      return value;
    }
    if (secret) secret_password_free(secret);
    FallBackLocked(TakeError(error));
  }
  auto it = m_memory.find({item.service, item.account});
  if (it == m_memory.end()) return std::nullopt;
  return it->second;
}

void SecretServiceCredentialStore::Write(const CredentialItem& item, const std::string& secret) {
  std::lock_guard lock(m_mutex);
  if (!m_inMemory) {
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(&Schema(), SECRET_COLLECTION_DEFAULT, item.label.c_str(),
                                                  secret.c_str(), nullptr, &error, "service",
                                                  item.service.c_str(), "account", item.account.c_str(), nullptr);
    if (stored && !error) return;
    FallBackLocked(TakeError(error));
  }
  m_memory[{item.service, item.account}] = secret;
}

void SecretServiceCredentialStore::Delete(const CredentialItem& item) {
  std::lock_guard lock(m_mutex);
  if (!m_inMemory) {
    GError* error = nullptr;
    secret_password_clear_sync(&Schema(), nullptr, &error, "service", item.service.c_str(), "account",
                               item.account.c_str(), nullptr);
    if (!error) return;
    FallBackLocked(TakeError(error));
  }
  m_memory.erase({item.service, item.account});
}

std::shared_ptr<CredentialStore> SystemCredentialStore() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceCredentialStore>();
  return store;
}

}  // namespace ulmo
