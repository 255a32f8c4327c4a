// Routing of the file-transfer, client-installation and log-collection messages (types 120 to
// 134) to their handlers.
#include <cstdio>

#include "foundation/log/Log.h"
#include "hub_server/HubMessages.h"
#include "hub_server/HubServer.h"

namespace ulmo {

namespace {

// Prints the text followed by the data type to standard output and flushes at once, so the line
// shows up even when output is buffered.
void Diagnostic(const char* text, std::int32_t dataType) {
  std::printf("%s%d\n", text, dataType);
  std::fflush(stdout);
}

}  // namespace

// Download and install messages get a hub-log line before their handler runs. Upload and
// collect-log messages print their diagnostic only after the handler returns, and this function
// writes no hub-log line for them.
void HubServer::DispatchTransfer(std::int32_t dataType, std::int32_t channel, const std::uint8_t* data,
                                 std::int32_t length) {
  switch (dataType) {
    case hubtype::kDownloadResponse: {
      WriteUlmoHubLog(LogLevel::info, "Process download response", "");
      Diagnostic("Process download response ", dataType);
      ProcessDownloadResponse(data, length);
      return;
    }
    case hubtype::kDownloadCompleteResponse:
      WriteUlmoHubLog(LogLevel::info, "Process download complete response", "");
      Diagnostic("Process download complete response ", dataType);
      ProcessDownloadCompleteResponse(data, length);
      return;
    case hubtype::kInstallResponse:
      WriteUlmoHubLog(LogLevel::info, "Process install response", "");
      Diagnostic("Process install response ", dataType);
      ProcessInstallResponse(data, length);
      return;
    case hubtype::kInstallCompleteRequest:
      WriteUlmoHubLog(LogLevel::info, "Process install complete request", "");
      Diagnostic("Process install complete request ", dataType);
      ProcessInstallCompleteRequest(data, length);
      return;
    // The diagnostic follows the handler, so it prints only once the handler has returned.
    case hubtype::kUploadResponse:
      ProcessUploadResponse(data, length);
      Diagnostic("Process collect upload response ", dataType);
      return;
    case hubtype::kUploadBinary:
      ProcessUploadBinary(channel, data, length);
      Diagnostic("Process upload binary ", dataType);
      return;
    case hubtype::kUploadCompleteRequest:
      ProcessUploadCompleteRequest(data, length);
      Diagnostic("Process upload complete request ", dataType);
      return;
    case hubtype::kCollectLogResponse:
      ProcessCollectLogResponse(data, length);
      Diagnostic("Process collect log response ", dataType);
      return;
    case hubtype::kCollectLogCompleteRequest:
      ProcessCollectLogCompleteRequest(data, length);
      Diagnostic("Process collect log complete request ", dataType);
      return;
    // Any other type gets only a warning line; nothing is sent back to the headset.
    default:
      WriteUlmoHubLog(LogLevel::warning, "Unknow data type " + std::to_string(dataType), "");
      return;
  }
}

}  // namespace ulmo
