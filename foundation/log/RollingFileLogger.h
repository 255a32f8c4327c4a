#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/log/LogRecord.h"
#include "foundation/runtime/SerialQueue.h"

namespace ulmo {

// Writes formatted lines into files of one folder, one file at a time, on its own serial queue.
// A file is rolled once a write brings it to maxFileSize or once it is rollingFrequency old; after a
// roll only the newest files that fit both maximumNumberOfLogFiles and logFilesDiskQuota are kept.
// At start the newest file is continued unless it was rolled, is full or is too old.
// File names: "<prefix> yyyy-MM-dd--HH-mm-ss-SSS.log", the creation time in UTC.
class RollingFileLogger : public Logger {
 public:
  struct Limits {
    std::uint64_t maximumFileSize = 5242880;
    Duration rollingFrequency = std::chrono::seconds(86400);
    std::size_t maximumNumberOfLogFiles = 5;
    std::uint64_t logFilesDiskQuota = 20971520;
    // Bytes of lines that may wait for the writer; lines beyond it are dropped and counted, and
    // the count is written once the writer has caught up.
    std::size_t queueLimit = 4 * 1024 * 1024;
  };

  RollingFileLogger(std::filesystem::path folder, std::shared_ptr<LogFormatter> formatter,
                    std::string filePrefix, Limits limits, Clock& clock = SystemClock::Instance());
  ~RollingFileLogger() override;

  void LogMessage(const LogRecord& record) override;
  // Returns once every line handed in so far is written and synced.
  void Flush() override;

  const std::filesystem::path& Folder() const { return m_folder; }
  // The file lines go to now (empty until the first line after a roll); for tests.
  std::filesystem::path CurrentFile();

  // The creation time a log file's name carries, when it is one of this prefix's files.
  static std::optional<WallTime> CreationTimeFromName(const std::string& fileName, const std::string& prefix);

 private:
  void Write(const std::string& line);
  void WriteRecord(const LogRecord& record);
  bool OpenFile();
  void ContinueNewestOrStartNew();
  void Roll();
  void ArmAgeTimer(WallTime created);
  void DeleteOldFiles();
  void CloseFile();

  const std::filesystem::path m_folder;
  const std::shared_ptr<LogFormatter> m_formatter;
  const std::string m_prefix;
  const Limits m_limits;
  Clock& m_clock;

  // Touched only on m_queue.
  int m_fd = -1;
  std::filesystem::path m_path;
  std::uint64_t m_size = 0;
  bool m_started = false;
  bool m_dirty = false;
  bool m_reportedFailure = false;
  SerialQueue::TaskId m_ageTimer = 0;

  std::atomic<std::size_t> m_queuedBytes{0};
  std::atomic<std::uint64_t> m_dropped{0};
  std::atomic<bool> m_droppedHub{false};

  SerialQueue m_queue;  // last: stopped first, before the fields its work uses go away
};

// SetupLogger with its folder, clock and limits given: the desk logger on <logsFolder>/DeskLog and
// the hub logger on <logsFolder>/HubLog, added to the router with masks 7 and 224, then the two
// start banners. Tests use it with a private folder and a manual clock.
void SetupLoggerIn(const std::filesystem::path& logsFolder, const std::string& filePrefix,
                   Clock& clock = SystemClock::Instance(), RollingFileLogger::Limits limits = {});

}  // namespace ulmo
