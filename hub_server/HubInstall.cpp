// Sending files to the headset and installing the headset client (types 20 to 24 and 120 to 124).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/log/Log.h"
#include "foundation/paths/Paths.h"
#include "foundation/process/ProcessUtils.h"
#include "hub_server/HubMessages.h"
#include "hub_server/HubRandom.h"
#include "hub_server/HubServer.h"
#include "hub_server/transfer/FileBytes.h"

namespace ulmo {

namespace {

void Info(const std::string& message) { WriteUlmoHubLog(LogLevel::info, message, ""); }
void Error(const std::string& message) { WriteUlmoHubLog(LogLevel::error, message, ""); }

}  // namespace

std::filesystem::path HubServer::ClientPackagePath() const {
  // A package path set in the dependencies takes precedence over the one bundled in the resource
  // folder.
  if (m_deps.clientPackagePath) return *m_deps.clientPackagePath;
  return ResourceFolder() / "UlmoDeskClient" / "UlmoDeskClient.apk";
}

std::optional<std::vector<std::uint8_t>> HubServer::LoadClientApk() const {
  const std::filesystem::path path = ClientPackagePath();
  std::error_code ec;
  // A missing package returns none with no log line; only a package that exists but cannot be read
  // is logged.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::string error;
  auto bytes = ReadRegularFile(path, error);
  // A package that is there but cannot be read is a broken installation; the window is told, the
  // process goes on.
  if (!bytes) Error("Can't get data at url: file://" + path.string() + " (" + error + ")");
  return bytes;
}

std::optional<double> HubServer::DownloadProgress() const {
  // A NaN stored in m_downloadProgress is reported as none rather than as a share.
  double value = m_downloadProgress.load();
  if (std::isnan(value)) return std::nullopt;
  return value;
}

void HubServer::ReportInstallState(const std::string& state) {
  // The callback is read once; when none is set, the state goes nowhere.
  TextCallback callback = Current(m_installClientStateCallback);
  if (callback) callback(state);
}

void HubServer::FinishInstall(const std::string& cmdKey, const std::string& state) {
  // End refuses any key other than the installation under way, so a late or repeated reply cannot
  // report a state to the window.
  if (!m_currentInstall.End(cmdKey)) {
    Info("Installation state \"" + state + "\" of " + JsonForLog(cmdKey) + " ignored: not the installation under way");
    return;
  }
  ReportInstallState(state);
}

void HubServer::AbandonDownloads(const std::string& why) {
  // Each download is flagged abandoned before its items are removed; SendFileChunks checks that
  // flag between chunks. Only the download that is the installation under way also reports Error
  // to the window.
  for (const auto& download : m_transfers.Downloads()) {
    download->abandoned = true;
    m_transfers.RemoveTransferItems<ED_DOWNLOAD>(download->cmdKey);
    if (!m_currentInstall.End(download->cmdKey)) continue;
    Error("Installation " + download->cmdKey + " ended: " + why);
    ReportInstallState("Error");
  }
}

void HubServer::InstallApk() {
  // The window reads the share sent from the moment it asks; the last installation's must not
  // show as this one's.
  m_downloadProgress = 0.0;
  // The package is measured and hashed here to announce its length and MD5. SendFileToChannel
  // reads it again later and compares against both.
  auto package = LoadClientApk();
  if (!package) {
    Error("No headset client package at " + ClientPackagePath().string());
    // With no package, nothing is registered or sent, and the window gets Error at once.
    m_currentInstall.Clear();
    ReportInstallState("Error");
    return;
  }
  auto download = std::make_shared<ED_DOWNLOAD>();
  download->eDownloadType = DOWNLOAD_TYPE_INSTALL;
  download->cmdKey = RandomCmdKey(10);
  download->fileName = "UlmoDeskClient";
  download->fileMD5 = Md5HexString(std::span<const std::uint8_t>(*package));
  download->fileLength = static_cast<std::int64_t>(package->size());
  // Register fails when no data channel is free; the download was never announced, so no reply can
  // arrive for it.
  if (!m_transfers.Register(download)) {
    Error("No data channel left for another transfer");
    m_currentInstall.Clear();
    ReportInstallState("Error");
    return;
  }
  // Begin runs after a successful Register and before the request is sent, so a reply that comes
  // back at once already finds its key under way.
  m_currentInstall.Begin(download->cmdKey);
  std::string text = DownloadRequestJson(*download);
  Info("Install apk JSON: " + text);
  PrintLine("InstallAPKMessage " + text);
  SendMessage(transfertype::kInstallApkRequest, -1, 0, text);
  // The window hears this state only after the request has been queued.
  ReportInstallState("Start download apk...");
}

void HubServer::StartSendBinary(const std::shared_ptr<ED_DOWNLOAD>& download) {
  std::int64_t fileLength = download->fileLength;
  std::int32_t channel = download->dataChannel;
  // Each download's progress starts from nothing, not from where the last one ended.
  m_downloadProgress = 0.0;
  // Sending runs on m_sendBinaryDispatchQueue, not on the thread handling the headset's reply. The
  // lambda holds the shared download, which keeps it alive even after it is removed from
  // m_transfers.
  m_sendBinaryDispatchQueue.async([this, download, fileLength, channel] {
    SendFileToChannel(download, fileLength, SEND_BUFFER_SIZE, channel);
  });
}

void HubServer::SendFileToChannel(const std::shared_ptr<ED_DOWNLOAD>& download, std::int64_t fileLength,
                                  std::int32_t chunkSize, std::int32_t channel) {
  auto package = LoadClientApk();
  // The headset checks what arrives against what was announced; a package replaced or removed
  // since then cannot pass, so nothing is sent and the window learns at once.
  if (!package || static_cast<std::int64_t>(package->size()) != fileLength ||
      Md5HexString(std::span<const std::uint8_t>(*package)) != download->fileMD5) {
    Error("Headset client package missing or changed since download " + download->cmdKey + " was announced");
    m_transfers.RemoveTransferItems<ED_DOWNLOAD>(download->cmdKey);
    FinishInstall(download->cmdKey, "Error");
    return;
  }
  // download->abandoned is passed by reference, so AbandonDownloads on another thread can stop the
  // loop between chunks.
  SendFileChunks(*package, fileLength, chunkSize, channel, download->abandoned);
  // A stopped or abandoned send announces no completion, so the headset is never told that a
  // partial file is whole.
  if (m_stopSending || download->abandoned) return;
  PrintLine(download->cmdKey + " Send data to channel " + std::to_string(channel) + ", Done ==============");
  std::string text = DownloadRequestJson(*download);
  SendMessage(transfertype::kDownloadCompleteRequest, -1, 0, text);
  InfoAndPrint("Download complete request JSON: " + text);
}

void HubServer::SendFileChunks(const std::vector<std::uint8_t>& bytes, std::int64_t fileLength,
                               std::int32_t chunkSize, std::int32_t channel, const std::atomic<bool>& abandoned) {
  // remaining is bounded by the bytes actually held, so a larger fileLength cannot read past the
  // buffer. A zero fileLength leaves remaining at 0, skipping the loop and the division below.
  std::int64_t remaining = std::min<std::int64_t>(fileLength, static_cast<std::int64_t>(bytes.size()));
  std::int64_t sent = 0;
  auto stop = [&] { return m_stopSending || abandoned; };
  // A chunkSize of zero or less sends nothing instead of looping forever.
  while (remaining > 0 && chunkSize > 0 && !stop()) {
    // The channel's send queue is bounded and drops what does not fit; no chunk of a package may
    // be lost, so the sender waits until the queue has drained below its mark.
    while (m_hubTransfer->IsSendCongested() && !stop()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (stop()) break;
    // Example: 2500000 bytes with a chunk size of 1048576 go out as 1048576, 1048576 and 452576
    // bytes, and progress reads about 0.42, 0.84 and then 1.0.
    std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(remaining, chunkSize));
    m_hubTransfer->SendData(transfertype::kFileChunk, -1, channel, bytes.data() + sent, n);
    remaining -= n;
    sent += n;
    m_downloadProgress = std::clamp(static_cast<double>(sent) / static_cast<double>(fileLength), 0.0, 1.0);
  }
}

void HubServer::ProcessDownloadResponse(const std::uint8_t* data, std::int32_t length) {
  auto reply = ReadTransferReply(data, length, "Parse install complete JSON error ");
  if (!reply) return;
  InfoAndPrint("Download response JSON: " + JsonForLog(reply->message));
  // Only the installation under way reports Downloading to the window; replies for other downloads
  // carry on silently.
  if (m_currentInstall.Is(reply->cmdKey)) ReportInstallState("Downloading apk...");
  auto download = m_transfers.FindDownload(reply->cmdKey);
  if (!reply->Success()) {
    Info("Install not success, error: " + std::to_string(reply->error));
    m_transfers.RemoveTransferItems<ED_DOWNLOAD>(reply->cmdKey);
    FinishInstall(reply->cmdKey, "Error");
    return;
  }
  Info("Install success");
  // A success reply for a download that is no longer registered sends nothing.
  if (!download) return;
  // The exchange sets sending atomically. A repeated success reply for the same key finds it
  // already true and does not start a second sender.
  if (download->sending.exchange(true)) {
    WriteUlmoHubLog(LogLevel::warning, "Download " + download->cmdKey + " is already sending", "");
    return;
  }
  StartSendBinary(download);
}

void HubServer::ProcessDownloadCompleteResponse(const std::uint8_t* data, std::int32_t length) {
  auto reply = ReadTransferReply(data, length, "Parse Download complete response JSON error ");
  if (!reply) return;
  InfoAndPrint("Download complete response JSON: " + JsonForLog(reply->message));
  auto download = m_transfers.FindDownload(reply->cmdKey);
  if (!reply->Success()) {
    Info("Download complete response not success, error: " + std::to_string(reply->error));
    m_transfers.RemoveTransferItems<ED_DOWNLOAD>(reply->cmdKey);
    FinishInstall(reply->cmdKey, "Error");
    return;
  }
  if (!download) {
    Error("Download item not found " + reply->cmdKey);
    return;
  }
  // Only install downloads go on to the install request; other kinds stop here with their items
  // still registered.
  if (download->eDownloadType != DOWNLOAD_TYPE_INSTALL) return;
  Info("Download complete response success");
  PrintLine("Request install");
  if (m_currentInstall.Is(reply->cmdKey)) ReportInstallState("Download complete, request install.");
  std::string text = InstallRequestJson(*download);
  Info("Download complete response JSON: " + text);
  PrintLine("DownloadCompleteResponseMessage " + text);
  SendMessage(transfertype::kRequestInstall, 0, 0, text);
  // Items are removed only after the install request is queued. The installation stays under way
  // until ProcessInstallResponse ends it.
  m_transfers.RemoveTransferItems<ED_DOWNLOAD>(reply->cmdKey);
}

void HubServer::ProcessInstallResponse(const std::uint8_t* data, std::int32_t length) {
  auto reply = ReadTransferReply(data, length, "Parse install response JSON error ");
  if (!reply) return;
  InfoAndPrint("Install response JSON: " + JsonForLog(reply->message));
  if (!reply->Success()) {
    Info("Install response not success");
    m_transfers.RemoveTransferItems<ED_DOWNLOAD>(reply->cmdKey);
    FinishInstall(reply->cmdKey, "Error");
    return;
  }
  Info("Install response success");
  // A success for any key other than the installation under way leaves the window's state
  // untouched.
  if (!m_currentInstall.End(reply->cmdKey)) {
    Info("Install response of " + JsonForLog(reply->cmdKey) + " ignored: not the installation under way");
    return;
  }
  TextCallback callback = Current(m_installClientStateCallback);
  // Without a window callback, the version request below is skipped as well.
  if (!callback) return;
  callback("Install success");
  RequestApkVersion();
}

void HubServer::ProcessInstallCompleteRequest(const std::uint8_t* data, std::int32_t length) {
  auto reply = ReadTransferReply(data, length, "Parse install complete JSON error ");
  if (!reply) return;
  InfoAndPrint("Install complete JSON: " + JsonForLog(reply->message));
  if (reply->Success()) {
    Info("Install success");
  } else {
    Info("Install not success, error: " + std::to_string(reply->error));
  }
  // The answer echoes the headset's cmdKey; a request without one gets no answer.
  if (!reply->cmdKey.empty()) SendCommandResponse(transfertype::kInstallCompleteAnswer, 0, reply->cmdKey, 0, "success");
  // This cleanup runs whether the headset reported success or failure.
  m_transfers.RemoveFirstDownload(reply->cmdKey);
}

}  // namespace ulmo
