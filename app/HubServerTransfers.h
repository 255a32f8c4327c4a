#pragma once

#include "hub_server/HubServer.h"
#include "windows/hub/HubTransfers.h"

namespace ulmo {

// The windows' view of the process-wide hub server: installation, log collection and their
// callbacks. The server is reached when a window first uses it, not when the program starts.
class HubServerTransfers : public HubTransfers {
 public:

  void InstallApk() override { HubServer::shared().InstallApk(); }
  void CollectLog(const std::string& fileName, const std::string& folder) override {
    HubServer::shared().CollectLog(fileName, folder);
  }
  std::optional<double> DownloadProgress() const override { return HubServer::shared().DownloadProgress(); }
  void SetInstallClientStateCallback(TextCallback callback) override {
    HubServer::shared().SetInstallClientStateCallback(std::move(callback));
  }
  void SetCollectLogProgressCallback(ProgressCallback callback) override {
    HubServer::shared().SetCollectLogProgressCallback(std::move(callback));
  }
  void SetUploadLogProgressCallback(ProgressCallback callback) override {
    HubServer::shared().SetUploadLogProgressCallback(std::move(callback));
  }
  void SetCollectLogEndCallback(CollectLogEndCallback callback) override {
    HubServer::shared().SetCollectLogEndCallback(std::move(callback));
  }
  // Called as the window closes, at quit too: a server never made has nothing waiting.
  void DropWaitingCollectLog() override {
    if (HubServer* server = HubServer::ExistingShared()) server->DropWaitingCollectLog();
  }
};

}  // namespace ulmo
