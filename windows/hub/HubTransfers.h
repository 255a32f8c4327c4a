#pragma once

#include <functional>
#include <optional>
#include <string>

#include "hub_server/CollectLogEnd.h"

namespace ulmo {

// What the client-update and log-export windows use of the hub server: the installation, the log
// collection, the send progress and the callbacks the server calls on its processing queue.
class HubTransfers {
 public:
  using TextCallback = std::function<void(const std::string&)>;
  using ProgressCallback = std::function<void(double)>;
  using CollectLogEndCallback = std::function<void(CollectLogEnd)>;

  virtual ~HubTransfers() = default;
  virtual void InstallApk() = 0;
  virtual void CollectLog(const std::string& fileName, const std::string& folder) = 0;
  // The share of the package sent (m_downloadProgress); none before the first send.
  virtual std::optional<double> DownloadProgress() const = 0;
  virtual void SetInstallClientStateCallback(TextCallback callback) = 0;
  virtual void SetCollectLogProgressCallback(ProgressCallback callback) = 0;
  virtual void SetUploadLogProgressCallback(ProgressCallback callback) = 0;
  // Told once how the latest log collection ended.
  virtual void SetCollectLogEndCallback(CollectLogEndCallback callback) = 0;
  // A collect request still waiting for a headset to log in is dropped.
  virtual void DropWaitingCollectLog() = 0;
};

}  // namespace ulmo
