#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hub_server/HubJson.h"
#include "hub_server/transfer/TransferRecords.h"

namespace ulmo {

// The hub's transfer messages, compact, members in protocol order.

// Install request (20) and download-complete request (22): the same members.
std::string DownloadRequestJson(const ED_DOWNLOAD& download);
// The request to install (23).
std::string InstallRequestJson(const ED_DOWNLOAD& download);
// Collect-log request (33).
std::string CollectLogJson(const std::string& cmdKey, const std::string& fileName);
// Upload request (30).
std::string UploadRequestJson(const std::string& cmdKey, const std::string& fileName, const std::string& fileFullPath,
                              std::int32_t dataChannel);
// Upload-complete response (32): "Error" 0 and "Successed" when the file was put in place,
// "Error" 1 and "Failed" when it was not.
std::string UploadCompleteResponseJson(const std::string& cmdKey, bool written);

// A transfer message from the headset, read as every transfer handler reads it.
struct TransferReply {
  HubJson message;
  std::string cmdKey;        // empty when absent or not text
  std::int64_t error = -1;   // -1 when absent or not an integer
  // "Error" 0 and a key.
  bool Success() const { return error == 0 && !cmdKey.empty(); }
};
// None when the bytes are not a JSON object; when they are not JSON at all, after logging the
// parse text and the parser's error at error level.
std::optional<TransferReply> ReadTransferReply(const std::uint8_t* data, std::int32_t length,
                                               const std::string& parseErrorText);

}  // namespace ulmo

namespace ulmo {

// Data types the hub sends in transfers.
namespace transfertype {
inline constexpr std::int32_t kInstallApkRequest = 20;
inline constexpr std::int32_t kFileChunk = 21;
inline constexpr std::int32_t kDownloadCompleteRequest = 22;
inline constexpr std::int32_t kRequestInstall = 23;
inline constexpr std::int32_t kInstallCompleteAnswer = 24;
inline constexpr std::int32_t kUploadRequest = 30;
inline constexpr std::int32_t kUploadCompleteResponse = 32;
inline constexpr std::int32_t kCollectLogRequest = 33;
inline constexpr std::int32_t kCollectLogAnswer = 133;
}  // namespace transfertype

// One diagnostic line on standard output, as the transfer steps write them.
void PrintLine(const std::string& text);
// A hub log line at info or error level, also written to standard output.
void InfoAndPrint(const std::string& message);
void ErrorAndPrint(const std::string& message);

}  // namespace ulmo
