/*
 * Builds the hub's outgoing transfer messages as compact JSON from records or plain values. It
 * also reads a headset transfer message into its key and error code. The print helpers write one
 * line to standard output, and two of them first write the same text to the hub log.
 */
#include "hub_server/transfer/TransferMessages.h"

#include <cstdio>

#include "foundation/log/Log.h"

namespace ulmo {

std::string DownloadRequestJson(const ED_DOWNLOAD& download) {
  HubJson j = HubJson::object();
  j["CmdKey"] = download.cmdKey;
  j["DataChannel"] = download.dataChannel;
  j["FileName"] = download.fileName;
  j["FileLength"] = download.fileLength;
  j["FileMD5"] = download.fileMD5;
  return CompactJson(j);
}

std::string InstallRequestJson(const ED_DOWNLOAD& download) {
  HubJson j = HubJson::object();
  j["CmdKey"] = download.cmdKey;
  j["FileName"] = download.fileName;
  j["FileLength"] = download.fileLength;
  j["FileMD5"] = download.fileMD5;
  return CompactJson(j);
}

std::string CollectLogJson(const std::string& cmdKey, const std::string& fileName) {
  HubJson j = HubJson::object();
  j["CmdKey"] = cmdKey;
  j["FileName"] = fileName;
  return CompactJson(j);
}

std::string UploadRequestJson(const std::string& cmdKey, const std::string& fileName, const std::string& fileFullPath,
                              std::int32_t dataChannel) {
  HubJson j = HubJson::object();
  j["CmdKey"] = cmdKey;
  j["FileName"] = fileName;
  j["FileFullPath"] = fileFullPath;
  j["DataChannel"] = dataChannel;
  return CompactJson(j);
}

std::string UploadCompleteResponseJson(const std::string& cmdKey, bool written) {
  HubJson j = HubJson::object();
  j["CmdKey"] = cmdKey;
  j["Error"] = written ? 0 : 1;
  // These texts are protocol values and are sent as they stand.
  j["Message"] = written ? "Successed" : "Failed";
  return CompactJson(j);
}

std::optional<TransferReply> ReadTransferReply(const std::uint8_t* data, std::int32_t length,
                                               const std::string& parseErrorText) {
  JsonParseResult parsed = ParseJsonBytes(data, length);
  // Only text that is not JSON is logged, prefixed by the caller's text; valid JSON of another
  // shape returns none without a log line.
  if (!parsed.value) {
    WriteUlmoHubLog(LogLevel::error, parseErrorText + parsed.error, "");
    return std::nullopt;
  }
  if (!parsed.value->is_object()) return std::nullopt;
  TransferReply reply;
  reply.message = std::move(*parsed.value);
  // Missing or mistyped members take the defaults, so such a reply never counts as Success.
  reply.cmdKey = JsonString(reply.message, "CmdKey").value_or("");
  reply.error = JsonInt(reply.message, "Error").value_or(-1);
  return reply;
}

}  // namespace ulmo

namespace ulmo {
void PrintLine(const std::string& text) {
  // fwrite takes the bytes as they are, including any embedded NUL.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once, so each line shows even when standard output is a pipe or file and so is
  // buffered.
  std::fflush(stdout);
}

void InfoAndPrint(const std::string& message) {
  WriteUlmoHubLog(LogLevel::info, message, "");
  PrintLine(message);
}

void ErrorAndPrint(const std::string& message) {
  WriteUlmoHubLog(LogLevel::error, message, "");
  PrintLine(message);
}
}  // namespace ulmo
