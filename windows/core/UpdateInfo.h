#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "foundation/runtime/Executor.h"

namespace ulmo {

// What the update service said last. Written on the main thread only, where every reader runs;
// g_hasUpdate is atomic because the status line of other threads' logs may read it.
extern std::atomic<bool> g_hasUpdate;
extern std::string g_downloadVersion;
extern std::string g_downloadUrl;
extern std::string g_downloadFilename;

// One finished request as the HTTP client saw it.
struct HttpAnswer {
  // False when no HTTP response arrived (refused, time-out, TLS failure); `error` says why.
  bool hasResponse = false;
  std::string error;
  long statusCode = 0;
  std::string contentType;
  std::string body;
};

// The request address: the service address, "/api/downloadInfo" and the query in its fixed order.
// It carries the API key, so it is never logged.
std::string DownloadInfoUrl(const std::string& serviceAddress, const std::string& apiKey);

// Handles one answer: logs it, and on the main queue stores the update values and hands the update
// flag to `setHasUpdate` (the state object's published flag). `runningVersion` is the application's
// short version (none: the flags go false). Any occurrence of `secret` in a logged text is masked.
void OnDownloadInfo(const HttpAnswer& answer, Executor& mainQueue, const std::optional<std::string>& runningVersion,
                    const std::function<void(bool)>& setHasUpdate, const std::string& secret);

}  // namespace ulmo
