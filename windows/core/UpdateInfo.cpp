/*
 * Builds the download-information request address and handles its answer. Failures are logged and
 * end the handling. A JSON object with text version, url and filename is stored on the main queue,
 * and the running version is compared with it to set g_hasUpdate and call setHasUpdate there.
 * Every log line passes through Masked, so each occurrence of the secret is replaced before the
 * text is written.
 */
#include "windows/core/UpdateInfo.h"

#include <nlohmann/json.hpp>

#include "foundation/log/Log.h"
#include "foundation/shell/AppRoutes.h"
#include "windows/kit/VersionCompare.h"

namespace ulmo {

std::atomic<bool> g_hasUpdate{false};
std::string g_downloadVersion;
std::string g_downloadUrl;
std::string g_downloadFilename;

namespace {

constexpr const char* kPrefix = "(ULMOHubManager) ";

// An empty secret returns the text unchanged. Otherwise, for example, "k=abc&x=abc" with secret
// "abc" becomes "k=***&x=***".
std::string Masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

void Log(LogLevel level, const std::string& text, const std::string& secret) {
  WriteUlmoHubLog(level, Masked(text, secret), "");
}

bool IsText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

std::string DownloadInfoUrl(const std::string& serviceAddress, const std::string& apiKey) {
  std::string base = serviceAddress;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/downloadInfo?env=" + std::string(g_updateEnv) + "&platform=mac&service=ulmohub&apiKey=" + apiKey;
}

void OnDownloadInfo(const HttpAnswer& answer, Executor& mainQueue, const std::optional<std::string>& runningVersion,
                    const std::function<void(bool)>& setHasUpdate, const std::string& secret) {
  // With no response only the client's error is logged ("nil" when it gave none); the stored
  // update values and flag stay as they were.
  if (!answer.hasResponse) {
    Log(LogLevel::error, kPrefix + (answer.error.empty() ? std::string("nil") : answer.error), secret);
    return;
  }
  // Any status outside 200 to 299 ends the handling here, and the body is never read.
  if (answer.statusCode < 200 || answer.statusCode > 299) {
    Log(LogLevel::error, kPrefix + std::string("statusCode should be 2xx, but is ") + std::to_string(answer.statusCode),
        secret);
    // The response's description, without its address: the address carries the API key.
    Log(LogLevel::error,
        kPrefix + std::string("response = <HTTP response: status code ") + std::to_string(answer.statusCode) +
            ", content type " + (answer.contentType.empty() ? std::string("none") : answer.contentType) + ">",
        secret);
    return;
  }
  // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded()) {
    Log(LogLevel::error, "error when parse download information.", secret);
    return;
  }
  Log(LogLevel::info, kPrefix + std::string("Get download info"), secret);
  // All three fields must be text; a numeric version or a missing url leaves the stored values and
  // g_hasUpdate unchanged.
  if (!parsed.is_object() || !IsText(parsed, "version") || !IsText(parsed, "url") || !IsText(parsed, "filename")) {
    Log(LogLevel::info, kPrefix + std::string("Download info lacks version, url or filename."), secret);
    return;
  }
  std::string version = parsed["version"].get<std::string>();
  std::string url = parsed["url"].get<std::string>();
  std::string filename = parsed["filename"].get<std::string>();
  // The values change on the main thread, where their readers run, in the order of the log lines.
  mainQueue.async([version, url, filename] {
    g_downloadVersion = version;
    g_downloadUrl = url;
    g_downloadFilename = filename;
  });
  Log(LogLevel::info, kPrefix + std::string("download url: ") + url, secret);
  Log(LogLevel::info, kPrefix + std::string("download version: ") + version, secret);
  Log(LogLevel::info, kPrefix + std::string("download filename: ") + filename, secret);
  // Without a running version the flag is posted as false rather than left as it was.
  if (!runningVersion) {
    Log(LogLevel::error, kPrefix + std::string("your platform does not support 'Bundle.main.object'."), secret);
    mainQueue.async([setHasUpdate] {
      g_hasUpdate = false;
      if (setHasUpdate) setHasUpdate(false);
    });
    return;
  }
  // The comparison runs on the receiving thread; only its result is posted.
  bool newer = IsOlderVersion(*runningVersion, version);
  // setHasUpdate is tested inside the closure, so an empty function only skips the callback and
  // g_hasUpdate is still written.
  mainQueue.async([setHasUpdate, newer] {
    g_hasUpdate = newer;
    if (setHasUpdate) setHasUpdate(newer);
  });
}

}  // namespace ulmo
