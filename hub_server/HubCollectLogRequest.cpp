// Asking the headset for its logs (type 33) and telling the log export window how the collection
// ended.
#include "foundation/log/Log.h"
#include "hub_server/HubRandom.h"
#include "hub_server/HubServer.h"
#include "hub_server/transfer/UploadFile.h"

namespace ulmo {

namespace {

void Info(const std::string& message) { WriteUlmoHubLog(LogLevel::info, message, ""); }
void Error(const std::string& message) { WriteUlmoHubLog(LogLevel::error, message, ""); }

}  // namespace

void HubServer::CollectLog(const std::string& fileName, const std::string& folder) {
  // The name becomes a path below the folder; anything but a plain name could leave it.
  if (!IsPlainFileName(fileName)) {
    Error("Refuse collect log into a file name that is not plain: " + CapText(fileName, 256));
    CollectLogEndCallback callback = Current(m_collectLogEndCallback);
    if (callback) callback(CollectLogEnd::NotCollected);
    return;
  }
  {
    std::lock_guard lock(m_collectMutex);
    // Whoever holds the channel without having logged in was paired by nobody: it is not asked.
    // The request waits for the headset that logs in, which checks for it under this same lock.
    if (!IsLoggedIn()) {
      m_waitingCollect.emplace(fileName, folder);
      Info("Collect log waits for a headset to log in");
      return;
    }
    m_waitingCollect.reset();
  }
  SendCollectLog(fileName, folder);
}

void HubServer::SendWaitingCollectLog() {
  std::optional<std::pair<std::string, std::string>> waiting;
  {
    std::lock_guard lock(m_collectMutex);
    waiting.swap(m_waitingCollect);
  }
  if (!waiting) return;
  Info("Send the collect log request that waited for the login");
  SendCollectLog(waiting->first, waiting->second);
}

void HubServer::DropWaitingCollectLog() {
  std::lock_guard lock(m_collectMutex);
  if (m_waitingCollect) Info("Drop the collect log request that waited for a login");
  m_waitingCollect.reset();
}

void HubServer::SendCollectLog(const std::string& fileName, const std::string& folder) {
  auto upload = std::make_shared<ED_UPLOAD>();
  upload->cmdKey = RandomCmdKey(10);
  upload->filePath = folder;
  upload->fileName = fileName;
  {
    std::lock_guard lock(m_callbackMutex);
    m_collectLogKey = upload->cmdKey;
  }
  if (!m_transfers.Register(upload)) {
    Error("No data channel left for another transfer");
    EndCollectLog(upload->cmdKey, CollectLogEnd::NotCollected);
    return;
  }
  std::string text = CollectLogJson(upload->cmdKey, upload->fileName);
  Info("Collect log JSON: " + text);
  PrintLine("CollectLogMessage " + text);
  SendMessage(transfertype::kCollectLogRequest, 0, 0, text);
}

void HubServer::EndCollectLog(const std::string& cmdKey, CollectLogEnd end) {
  CollectLogEndCallback callback;
  {
    std::lock_guard lock(m_callbackMutex);
    // An earlier collection's end means nothing to the window waiting for the latest one.
    if (cmdKey.empty() || cmdKey != m_collectLogKey) return;
    m_collectLogKey.clear();
    callback = m_collectLogEndCallback;
  }
  if (callback) callback(end);
}

void HubServer::SetCollectLogEndCallback(CollectLogEndCallback callback) {
  Exchange(m_collectLogEndCallback, std::move(callback));
}

}  // namespace ulmo
