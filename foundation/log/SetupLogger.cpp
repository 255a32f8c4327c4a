/*
 * Creates two rolling file loggers under a private logs folder, registers them with the shared
 * router and writes the start banners. SetupLogger does this once per process, using the default
 * folder and the process name as the file prefix.
 */
#include <mutex>

#include "foundation/io/PrivateFolder.h"
#include "foundation/log/Formatters.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogRouter.h"
#include "foundation/log/RollingFileLogger.h"
#include "foundation/paths/Paths.h"

namespace ulmo {

void SetupLoggerIn(const std::filesystem::path& logsFolder, const std::string& filePrefix, Clock& clock,
                   RollingFileLogger::Limits limits) {
  std::error_code ec;
  // The logs root is made private first; each logger makes its own subfolder on its first write.
  MakePrivateFolder(logsFolder, ec);
  auto desk = std::make_shared<RollingFileLogger>(logsFolder / "DeskLog", std::make_shared<MyLogFormatter>(),
                                                  filePrefix, limits, clock);
  auto hub = std::make_shared<RollingFileLogger>(logsFolder / "HubLog", std::make_shared<HubLogFormatter>(),
                                                 filePrefix, limits, clock);
  LogRouter::Shared().AddLogger(desk, logflags::kDeskFileMask);
  LogRouter::Shared().AddLogger(hub, logflags::kHubFileMask);
  // The banners are written after both loggers are added, so each one reaches its file.
  WriteUlmoHubLog(LogLevel::info, "================== Hub Start running ==================", "");
  WriteUlmoDeskLog(LogLevel::info, "================== Desk Start running ==================", "");
}

void SetupLogger() {
  // A second call would add a second pair of loggers and double every line.
  static std::once_flag once;
  std::call_once(once, [] { SetupLoggerIn(LogsFolder(), ProcessName()); });
}

}  // namespace ulmo
