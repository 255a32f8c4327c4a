/*
 * Asks an update service for the newest version's download address and compares that version with
 * the running one. Make creates the shared model and sends the request. The HTTP answer is checked
 * and parsed where it arrives, and every change to the model is queued to the main queue through
 * OnMain, which then calls onChange.
 */
#include "windows/updater/checkUpdate.h"

#include <nlohmann/json.hpp>

#include "foundation/log/Log.h"
#include "windows/kit/VersionCompare.h"

namespace ulmo {

namespace {

// The request address carries the API key; any text that could quote it is masked before logging.
void LogError(const std::string& text, const std::string& secret) {
  // Every occurrence is masked: secret "k1" in "a k1 b k1" gives "a *** b ***".
  std::string line = text;
  if (!secret.empty()) {
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at)) line.replace(at, secret.size(), "***");
  }
  WriteUlmoHubLog(LogLevel::error, line, "");
}

// {"url": 5} fails, because the key must hold a string.
bool IsText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

std::string VersionSuffix(std::string_view environment) {
  if (environment == "beta") return "(BETA)";
  if (environment == "alpha") return "(ALPHA)";
  return "";
}

std::shared_ptr<checkUpdate> checkUpdate::Make(Dependencies deps) {
  // The request needs shared_from_this, which only works once a shared_ptr owns the model, so it
  // is sent after construction.
  std::shared_ptr<checkUpdate> model(new checkUpdate(std::move(deps)));
  model->RequestDownloadInfo();
  return model;
}

void checkUpdate::RequestDownloadInfo() {
  // No update service configured: no request, and nothing to tell but that.
  if (!m_deps.httpGet || m_deps.serviceAddress.empty()) {
    // onChange fires only when the state changes, not on a repeated failure.
    if (check != Check::failed) {
      check = Check::failed;
      if (onChange) onChange();
    }
    return;
  }
  auto self = shared_from_this();
  m_deps.httpGet(DownloadInfoUrl(m_deps.serviceAddress, m_deps.apiKey),
                 [self](const HttpAnswer& answer) { self->OnAnswer(answer); });
}

void checkUpdate::OnMain(std::function<void(checkUpdate&)> change) {
  auto self = shared_from_this();
  // The captured shared_ptr keeps the model alive until the queued change has run.
  m_deps.mainQueue->async([self, change = std::move(change)] {
    change(*self);
    if (self->onChange) self->onChange();
  });
}

void checkUpdate::Failed() {
  // A failed repeat of the request does not take back what an earlier answer told.
  OnMain([](checkUpdate& model) {
    if (model.check != Check::answered) model.check = Check::failed;
  });
}

void checkUpdate::OnAnswer(const HttpAnswer& answer) {
  const std::string& key = m_deps.apiKey;
  if (!answer.hasResponse) {
    LogError(answer.error.empty() ? std::string("nil") : answer.error, key);
    Failed();
    return;
  }
  // Any 2xx status passes: 204 is accepted, and 301 fails.
  if (answer.statusCode < 200 || answer.statusCode > 299) {
    LogError("statusCode should be 2xx, but is " + std::to_string(answer.statusCode), key);
    // The response's description without its address, which carries the API key.
    LogError("response = <HTTP response: status code " + std::to_string(answer.statusCode) + ", content type " +
                 (answer.contentType.empty() ? std::string("none") : answer.contentType) + ">",
             key);
    Failed();
    return;
  }
  // Parsing without exceptions: bad JSON gives a discarded value rather than throwing.
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded()) {
    LogError("(UpdaterView) Error when parse download information.", key);
    Failed();
    return;
  }
  if (!parsed.is_object() || !IsText(parsed, "url") || !IsText(parsed, "version")) {
    LogError("(UpdaterView) Download information lacks url or version.", key);
    Failed();
    return;
  }
  LogError("Get download info", key);
  std::string url = parsed["url"].get<std::string>();
  std::string version = parsed["version"].get<std::string>();
  OnMain([url, version](checkUpdate& model) {
    model.fileUrl = url;
    model.newVersion = version;
    model.check = Check::answered;
  });
  if (!m_deps.bundleVersion) {
    LogError("your platform does not support 'Bundle.main.object'.", key);
    // The global flag is set directly here, while the model's own flag goes through the main
    // queue.
    g_hasUpdate = false;
    OnMain([](checkUpdate& model) { model.hasUpdate = false; });
    return;
  }
  std::string current = *m_deps.bundleVersion;
  OnMain([current](checkUpdate& model) {
    model.currentVersion = current;
    // Queued after the change that sets newVersion, which this comparison reads.
    model.hasUpdate = IsOlderVersion(model.currentVersion, model.newVersion);
  });
}

}  // namespace ulmo
