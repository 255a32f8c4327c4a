#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "windows/hub/HubTransfers.h"

namespace ulmo {

// Records the windows' calls and lets a test play the hub server's side.
class FakeHubTransfers : public HubTransfers {
 public:
  void InstallApk() override {
    TextCallback callback;
    {
      std::lock_guard lock(m_mutex);
      ++installs;
      callback = m_state;
    }
    if (callback) callback(installAnswer);
  }
  void CollectLog(const std::string& fileName, const std::string& folder) override {
    std::lock_guard lock(m_mutex);
    collects.push_back({fileName, folder});
  }
  std::optional<double> DownloadProgress() const override {
    std::lock_guard lock(m_mutex);
    return progress;
  }
  void SetInstallClientStateCallback(TextCallback callback) override {
    std::lock_guard lock(m_mutex);
    m_state = std::move(callback);
  }
  void SetCollectLogProgressCallback(ProgressCallback callback) override {
    std::lock_guard lock(m_mutex);
    m_collect = std::move(callback);
  }
  void SetUploadLogProgressCallback(ProgressCallback callback) override {
    std::lock_guard lock(m_mutex);
    m_upload = std::move(callback);
  }
  void SetCollectLogEndCallback(CollectLogEndCallback callback) override {
    std::lock_guard lock(m_mutex);
    m_collectEnd = std::move(callback);
  }
  void DropWaitingCollectLog() override {
    std::lock_guard lock(m_mutex);
    ++waitingDrops;
  }

  // The server's side (callbacks run on the caller's thread, as on the processing queue).
  void ReportState(const std::string& state) { Copy(m_state)(state); }
  void ReportCollect(double percent) { Copy(m_collect)(percent); }
  void ReportUpload(double share) { Copy(m_upload)(share); }
  void ReportCollectEnd(CollectLogEnd end) { Copy(m_collectEnd)(end); }
  void SetProgress(std::optional<double> value) {
    std::lock_guard lock(m_mutex);
    progress = value;
  }
  bool HasStateCallback() const {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_state);
  }

  // What InstallApk reports before it returns: the server's "Start download apk...", or "Error"
  // as for a missing package or no free data channel.
  std::string installAnswer = "Start download apk...";
  int installs = 0;
  std::vector<std::pair<std::string, std::string>> collects;
  int waitingDrops = 0;

 private:
  template <typename Callback>
  Callback Copy(const Callback& field) {
    std::lock_guard lock(m_mutex);
    return field ? field : Callback([](auto) {});
  }

  mutable std::mutex m_mutex;
  std::optional<double> progress;
  TextCallback m_state;
  ProgressCallback m_collect;
  ProgressCallback m_upload;
  CollectLogEndCallback m_collectEnd;
};

}  // namespace ulmo
