#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/log/LogRecord.h"
#include "foundation/runtime/SerialQueue.h"

namespace ulmo {

// The process-wide router: hands each record, in call order, to every logger whose mask shares a
// bit with the record's flag. Delivery runs on one serial queue; a synchronous call returns only
// once every logger has taken the record.
class LogRouter {
 public:
  static LogRouter& Shared();

  void AddLogger(std::shared_ptr<Logger> logger, std::uint32_t mask);
  // Removes every logger (tests start from a clean router).
  void RemoveAllLoggers();
  bool HasLoggers() const;

  void Log(LogRecord record, bool synchronous);
  // Waits until every record handed in so far has been written and flushed.
  void Flush();

  // How many bytes of records may wait for delivery; records beyond it are dropped and counted,
  // and the count is logged once there is room again. Synchronous records are never dropped: they
  // hold their caller until delivered. For tests; the default suits the application.
  void SetQueueLimit(std::size_t bytes);
  static constexpr std::size_t kDefaultQueueLimit = 4 * 1024 * 1024;

  // The clock that stamps records (tests use a manual one). Not owned; must outlive its use.
  void SetClock(Clock* clock);
  WallTime Now() const;

 private:
  LogRouter();
  struct Entry {
    std::shared_ptr<Logger> logger;
    std::uint32_t mask;
  };
  void Deliver(const LogRecord& record);
  void ReportDropped();

  std::atomic<std::size_t> m_queueLimit{kDefaultQueueLimit};
  std::atomic<std::size_t> m_queuedBytes{0};
  std::atomic<std::uint64_t> m_droppedDesk{0};
  std::atomic<std::uint64_t> m_droppedHub{0};

  mutable std::mutex m_mutex;
  std::vector<Entry> m_loggers;  // touched only on the queue once added
  std::atomic<bool> m_hasLoggers{false};
  std::atomic<Clock*> m_clock;
  SerialQueue m_queue;
};

// Keeps formatted lines in memory; tests read what a component logged.
class MemoryLogger : public Logger {
 public:
  explicit MemoryLogger(std::shared_ptr<LogFormatter> formatter = nullptr);
  void LogMessage(const LogRecord& record) override;
  // Lines as the formatter made them (with a formatter) or the bodies (without one).
  std::vector<std::string> Lines() const;
  std::vector<LogRecord> Records() const;
  bool Contains(std::string_view fragment) const;
  std::size_t Count(std::string_view fragment) const;
  void Clear();

 private:
  std::shared_ptr<LogFormatter> m_formatter;
  mutable std::mutex m_mutex;
  std::vector<LogRecord> m_records;
  std::vector<std::string> m_lines;
};

}  // namespace ulmo
