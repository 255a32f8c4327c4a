// Collecting the headset's logs and receiving them as an upload (types 30 to 33 and 130 to 134),
// and the hub's own log archive.
#include <algorithm>

#include "foundation/log/Log.h"
#include "foundation/paths/Paths.h"
#include "hub_server/HubServer.h"
#include "hub_server/transfer/LogArchive.h"
#include "hub_server/transfer/UploadFile.h"

namespace ulmo {

namespace {

void Info(const std::string& message) { WriteUlmoHubLog(LogLevel::info, message, ""); }
void Warn(const std::string& message) { WriteUlmoHubLog(LogLevel::warning, message, ""); }
void Error(const std::string& message) { WriteUlmoHubLog(LogLevel::error, message, ""); }

std::string FileUrl(const std::filesystem::path& path, bool folder) {
  std::string text = "file://" + path.string();
  if (folder && (text.empty() || text.back() != '/')) text += '/';
  return text;
}

// The announced length, once the upload's file is open; a length it cannot take refuses the upload.
void ExpectLength(ED_UPLOAD& upload) {
  if (!upload.data || upload.refused) return;
  std::string error;
  if (!upload.data->Expect(upload.fileLength, error)) {
    upload.refused = true;
    Error("Refuse upload " + upload.cmdKey + ": " + error);
  }
}

// Keeps a digest the headset announced. Repeating one adds nothing; a headset that keeps naming
// new ones cannot grow the record, it only loses the upload.
void NoteDigest(ED_UPLOAD& upload, const HubJson& message) {
  constexpr std::size_t kMaxDigests = 4;
  auto md5 = JsonString(message, "FileMD5");
  if (!md5 || md5->empty() || std::find(upload.announcedMD5.begin(), upload.announcedMD5.end(), *md5) != upload.announcedMD5.end()) {
    return;
  }
  if (upload.announcedMD5.size() >= kMaxDigests) {
    upload.refused = true;
    return;
  }
  upload.announcedMD5.push_back(*md5);
}

}  // namespace

void HubServer::ProcessCollectLogResponse(const std::uint8_t* data, std::int32_t length) {
  auto reply = ReadTransferReply(data, length, "Parse install complete JSON error ");
  if (!reply) return;
  InfoAndPrint("Collect log response JSON: " + JsonForLog(reply->message));
  auto upload = m_transfers.FindUpload(reply->cmdKey);
  if (!reply->Success()) {
    InfoAndPrint("Collect log not success, error: " + std::to_string(reply->error));
    m_transfers.RemoveTransferItems<ED_UPLOAD>(reply->cmdKey);
    EndCollectLog(reply->cmdKey, CollectLogEnd::NotCollected);
    return;
  }
  Info("Collect log response success");
  if (!upload) return;
  auto progress = JsonInt(reply->message, "Progress");
  if (!progress) return;
  PrintLine("Collect log progress " + std::to_string(*progress));
  ProgressCallback callback = Current(m_collectLogProgressCallback);
  if (callback) callback(static_cast<double>(*progress));
}

void HubServer::ProcessCollectLogCompleteRequest(const std::uint8_t* data, std::int32_t length) {
  auto reply = ReadTransferReply(data, length, "Parse collect log complete request JSON error ");
  if (!reply) return;
  InfoAndPrint("Collect log complete request JSON: " + JsonForLog(reply->message));
  auto upload = m_transfers.FindUpload(reply->cmdKey);
  if (!reply->Success()) {
    Info("Collect log complete not success, error: " + std::to_string(reply->error));
    m_transfers.RemoveTransferItems<ED_UPLOAD>(reply->cmdKey);
    EndCollectLog(reply->cmdKey, CollectLogEnd::NotCollected);
    return;
  }
  Info("Collect log complete success");
  if (!upload) {
    ErrorAndPrint("Cannot find correspond upload with " + reply->cmdKey);
    return;
  }
  // A newer collection into the same file supersedes an earlier one, whose partial file would
  // otherwise stay beside the target.
  DiscardUploads(
      [&](const ED_UPLOAD& other) {
        return &other != upload.get() && other.filePath == upload->filePath && other.fileName == upload->fileName;
      },
      "a newer collection writes the same file");
  std::string fileFullPath;
  std::int32_t channel = 0;
  std::int64_t announcedLength = 0;
  bool refused = false;
  enum class Outcome { Accepted, AlreadyOpen, TooLarge } outcome = Outcome::Accepted;
  {
    std::lock_guard lock(upload->mutex);
    if (auto path = JsonString(reply->message, "FileFullPath")) upload->fileFullPath = *path;
    if (auto announced = JsonInt(reply->message, "FileLength")) upload->fileLength = *announced;
    NoteDigest(*upload, reply->message);
    announcedLength = upload->fileLength;
    if (upload->opened) {
      outcome = Outcome::AlreadyOpen;
    } else if (upload->fileLength < 0 || upload->fileLength > m_deps.maxUploadBytes) {
      outcome = Outcome::TooLarge;
    } else {
      upload->opened = true;
      std::string error;
      upload->data = UploadFile::Open(upload->filePath, upload->fileName, m_deps.maxUploadBytes, error);
      if (!upload->data) {
        // The sequence goes on, so the headset hears of the failure in the upload-complete response.
        upload->refused = true;
        Error("Cannot receive upload " + upload->cmdKey + " into " + upload->filePath + ": " + error);
      }
      ExpectLength(*upload);
    }
    fileFullPath = upload->fileFullPath;
    channel = upload->dataChannel;
    refused = upload->refused;
  }
  if (outcome == Outcome::AlreadyOpen) {
    Error("Upload file already opened " + upload->filePath);
    Info("Collect log complete not success");
    m_transfers.RemoveTransferItems<ED_UPLOAD>(reply->cmdKey);
    EndCollectLog(reply->cmdKey, CollectLogEnd::NotCollected);
    return;
  }
  if (outcome == Outcome::TooLarge) {
    Error("Refuse upload " + reply->cmdKey + " of " + std::to_string(announcedLength) + " bytes, above " +
          std::to_string(m_deps.maxUploadBytes));
    m_transfers.RemoveTransferItems<ED_UPLOAD>(reply->cmdKey);
    SendCommandResponse(transfertype::kCollectLogAnswer, 0, reply->cmdKey, 1, "File too large");
    EndCollectLog(reply->cmdKey, CollectLogEnd::NotCollected);
    return;
  }
  // The headset still hears of it in the upload-complete response; the window need not wait for that.
  if (refused) EndCollectLog(reply->cmdKey, CollectLogEnd::NotCollected);
  SendCommandResponse(transfertype::kCollectLogAnswer, 0, reply->cmdKey, 0, "success");
  std::string text = UploadRequestJson(upload->cmdKey, upload->fileName, fileFullPath, channel);
  Info("Upload request JSON: " + text);
  PrintLine("UploadRequestMessage " + text);
  SendMessage(transfertype::kUploadRequest, -1, 0, text);
}

void HubServer::ProcessUploadResponse(const std::uint8_t* data, std::int32_t length) {
  auto reply = ReadTransferReply(data, length, "Parse upload response JSON error ");
  if (!reply) return;
  InfoAndPrint("Upload response JSON: " + JsonForLog(reply->message));
  auto upload = m_transfers.FindUpload(reply->cmdKey);
  if (!reply->Success()) {
    Info("Upload response not success, error: " + std::to_string(reply->error));
    m_transfers.RemoveTransferItems<ED_UPLOAD>(reply->cmdKey);
    EndCollectLog(reply->cmdKey, CollectLogEnd::NotCollected);
    return;
  }
  Info("Upload response success");
  if (!upload) {
    ErrorAndPrint("Cannot find correspond upload with " + reply->cmdKey);
    return;
  }
  bool refused = false;
  {
    std::lock_guard lock(upload->mutex);
    NoteDigest(*upload, reply->message);
    if (auto announced = JsonInt(reply->message, "FileLength")) {
      upload->fileLength = *announced;
      ExpectLength(*upload);
    }
    refused = upload->refused;
  }
  if (refused) EndCollectLog(reply->cmdKey, CollectLogEnd::NotCollected);
}

void HubServer::ProcessUploadBinary(std::int32_t channel, const std::uint8_t* data, std::int32_t length) {
  auto upload = m_transfers.FindUploadByChannel(channel);
  if (!upload) {
    InfoAndPrint("Upload binary failed");
    return;
  }
  std::optional<double> share;
  std::string refusedKey;
  {
    std::lock_guard lock(upload->mutex);
    std::string error;
    bool kept = false;
    if (!upload->opened) {
      error = "chunk before the upload was accepted";
    } else if (!upload->refused && upload->data && length > 0 && data) {
      kept = upload->data->Append(data, static_cast<std::size_t>(length), error);
      // Bytes beyond the announced length, or a failed write: the file can no longer be whole.
      if (!kept) upload->refused = true;
    } else if (length > 0) {
      error = "upload already refused";
    } else {
      kept = true;  // an empty chunk adds nothing
    }
    if (!kept) {
      if (!upload->loggedRefusedChunk) {
        upload->loggedRefusedChunk = true;
        Error("Drop upload chunk on channel " + std::to_string(channel) + ": " + error);
      }
      if (upload->refused) refusedKey = upload->cmdKey;
    } else {
      upload->currentFileLength += length;
      // While no length is known there is no share to give.
      if (upload->fileLength > 0) {
        share = std::clamp(static_cast<double>(upload->currentFileLength) / static_cast<double>(upload->fileLength),
                           0.0, 1.0);
      }
    }
  }
  // The file can no longer be whole: the window stops waiting for it now, not at the headset's end.
  if (!refusedKey.empty()) {
    EndCollectLog(refusedKey, CollectLogEnd::NotCollected);
    return;
  }
  ProgressCallback callback = Current(m_uploadLogProgressCallback);
  if (callback && share) callback(*share);
}

bool HubServer::WriteUploadedFile(ED_UPLOAD& upload, const TransferReply& request) {
  std::lock_guard lock(upload.mutex);
  std::vector<std::string> digests = upload.announcedMD5;
  if (auto md5 = JsonString(request.message, "FileMD5"); md5 && !md5->empty()) digests.push_back(*md5);
  // What counts is the length the headset announced before sending; a different one here is
  // noted, not held against the bytes that arrived.
  if (auto finalLength = JsonInt(request.message, "FileLength"); finalLength && *finalLength != upload.fileLength) {
    Warn("Upload " + upload.cmdKey + " completes with length " + std::to_string(*finalLength) +
         ", the announced length was " + std::to_string(upload.fileLength));
  }
  std::string error;
  if (!upload.opened || !upload.data || upload.refused) {
    error = "the upload was not received whole";
  } else {
    // A digest is checked whenever the headset gave one; without any, the length decides.
    for (const auto& digest : digests) {
      if (!upload.data->DigestMatches(digest)) error = "MD5 mismatch";
    }
    if (error.empty()) upload.data->Commit(upload.fileLength, error);
  }
  // An uncommitted file's temporary goes now, not when the record does.
  upload.data.reset();
  if (!error.empty()) Error("Upload " + upload.cmdKey + " not put in place: " + error);
  return error.empty();
}

void HubServer::ProcessUploadCompleteRequest(const std::uint8_t* data, std::int32_t length) {
  auto reply = ReadTransferReply(data, length, "Parse upload complete request JSON error ");
  if (!reply) return;
  InfoAndPrint("Upload complete request JSON: " + JsonForLog(reply->message));
  auto upload = m_transfers.FindUpload(reply->cmdKey);
  if (!reply->Success()) {
    Info("Upload complete request not success, error: " + std::to_string(reply->error));
    m_transfers.RemoveTransferItems<ED_UPLOAD>(reply->cmdKey);
    EndCollectLog(reply->cmdKey, CollectLogEnd::NotCollected);
    return;
  }
  Info("Upload complete request success");
  if (!upload) {
    ErrorAndPrint("Cannot find correspond upload with " + reply->cmdKey);
    m_transfers.RemoveTransferItems<ED_UPLOAD>(reply->cmdKey);
    return;
  }
  // The folder and the name are the ones this computer chose; the request's "FilePath" has no say.
  const std::string target = upload->filePath + "/" + upload->fileName;
  bool written = WriteUploadedFile(*upload, *reply);
  if (written) {
    InfoAndPrint("Upload file complete at " + target + " successed");
    CollectPcSideLog(upload->filePath);
  } else {
    InfoAndPrint("Upload file complete at " + target + " failed");
  }
  std::string text = UploadCompleteResponseJson(upload->cmdKey, written);
  Info("Upload complete response JSON: " + text);
  PrintLine("UploadCompleteResponseMessage " + text);
  SendMessage(transfertype::kUploadCompleteResponse, -1, 0, text);
  m_transfers.RemoveTransferItems<ED_UPLOAD>(reply->cmdKey);
  EndCollectLog(reply->cmdKey, written ? CollectLogEnd::Written : CollectLogEnd::NotCollected);
}

std::vector<std::string> HubServer::DiscardUploads(const std::function<bool(const ED_UPLOAD&)>& which,
                                                   const std::string& why) {
  std::vector<std::string> keys;
  for (const auto& upload : m_transfers.TakeUploads(which)) {
    keys.push_back(upload->cmdKey);
    std::lock_guard lock(upload->mutex);
    if (upload->data) Info("Discard the unfinished upload " + upload->cmdKey + ": " + why);
    // A handler still holding the record finds nothing left to write into.
    upload->data.reset();
    upload->refused = true;
  }
  return keys;
}

void HubServer::DiscardUnfinishedUploads() {
  DiscardUploads([](const ED_UPLOAD&) { return true; }, "the hub is quitting");
}

void HubServer::CollectPcSideLog(const std::string& folder) {
  Info("Start collect PC side log.");
  const std::filesystem::path source = m_deps.logsFolder ? *m_deps.logsFolder : LogsFolder();
  Info("Collect log from " + FileUrl(source, true) + ".");
  const std::filesystem::path destination = std::filesystem::path(folder) / "ULMOHubMac.zip";
  Info("Collect log to " + FileUrl(destination, false) + ".");
  std::string error;
  if (ArchiveFolder(source, destination, error)) {
    Info("Collect PC side log success.");
  } else {
    Info("Creation of ZIP archive failed with error:" + error);
  }
}

}  // namespace ulmo
