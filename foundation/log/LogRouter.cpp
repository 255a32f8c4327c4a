/*
 * Routes log records from any thread to the registered loggers on one serial queue. It bounds how
 * many bytes of asynchronous records may wait and counts the ones dropped. Each queued task first
 * reports pending drop counts, so they come before the lines that follow. MemoryLogger collects
 * delivered lines for tests and flushes the shared router before every read, so queued records are
 * included.
 */
#include "foundation/log/LogRouter.h"

#include <algorithm>

namespace ulmo {

LogRouter::LogRouter() : m_clock(&SystemClock::Instance()), m_queue("com.ulmohub.logrouter") {}

LogRouter& LogRouter::Shared() {
  // Never destroyed: threads may log while the process exits.
  static LogRouter* router = new LogRouter();
  return *router;
}

void LogRouter::AddLogger(std::shared_ptr<Logger> logger, std::uint32_t mask) {
  m_queue.sync([&] {
    std::lock_guard lock(m_mutex);
    m_loggers.push_back({std::move(logger), mask});
    m_hasLoggers = true;
  });
}

void LogRouter::RemoveAllLoggers() {
  // Loggers are moved out here and released when this method returns, outside the queue task and
  // the mutex.
  std::vector<Entry> dropped;
  m_queue.sync([&] {
    std::lock_guard lock(m_mutex);
    for (auto& e : m_loggers) e.logger->Flush();
    dropped.swap(m_loggers);
    m_hasLoggers = false;
  });
}

bool LogRouter::HasLoggers() const { return m_hasLoggers; }

void LogRouter::Deliver(const LogRecord& record) {
  std::lock_guard lock(m_mutex);
  for (auto& e : m_loggers) {
    if ((e.mask & record.flag) != 0) e.logger->LogMessage(record);
  }
}

// The hub argument picks the flag and mask the count line carries, one pair for each kind of
// dropped line.
LogRecord DroppedLinesRecord(std::uint64_t count, bool hub, WallTime time) {
  LogRecord record;
  record.body = "Dropped " + std::to_string(count) + " log lines: they came faster than the log could take them";
  record.flag = hub ? 64 : 2;
  record.mask = hub ? 224 : 0xFFFFFFFFu;
  record.time = time;
  return record;
}

void LogRouter::SetQueueLimit(std::size_t bytes) { m_queueLimit = bytes; }

void LogRouter::ReportDropped() {
  if (std::uint64_t desk = m_droppedDesk.exchange(0)) Deliver(DroppedLinesRecord(desk, false, Now()));
  if (std::uint64_t hub = m_droppedHub.exchange(0)) Deliver(DroppedLinesRecord(hub, true, Now()));
}

void LogRouter::Log(LogRecord record, bool synchronous) {
  // Before the loggers are set up every line is lost anyway; queueing it would only cost memory.
  if (!m_hasLoggers) return;
  if (synchronous) {
    // Runs on the queue, so it is ordered after every record queued earlier. Only the loggers that
    // took this record are flushed.
    m_queue.sync([&] {
      ReportDropped();
      Deliver(record);
      std::lock_guard lock(m_mutex);
      for (auto& e : m_loggers) {
        if ((e.mask & record.flag) != 0) e.logger->Flush();
      }
    });
  } else {
    std::size_t cost = QueuedCost(record);
    // The bytes are reserved first and checked after. With a 100-byte record and 50 bytes of room
    // the sum exceeds the limit, so the reservation is undone and the line only counted: as hub
    // for a flag of 32 and above, as desk below.
    if (m_queuedBytes.fetch_add(cost) + cost > m_queueLimit) {
      m_queuedBytes -= cost;
      ++(record.flag >= 32 ? m_droppedHub : m_droppedDesk);
      return;
    }
    m_queue.async([this, cost, r = std::move(record)] {
      ReportDropped();
      Deliver(r);
      // Released only after delivery, so the limit covers records both waiting and being
      // delivered.
      m_queuedBytes -= cost;
    });
  }
}

void LogRouter::Flush() {
  // The queue is serial, so this runs after every task queued before it.
  m_queue.sync([&] {
    ReportDropped();
    std::lock_guard lock(m_mutex);
    for (auto& e : m_loggers) e.logger->Flush();
  });
}

// Null restores the process clock.
void LogRouter::SetClock(Clock* clock) { m_clock = clock ? clock : &SystemClock::Instance(); }

WallTime LogRouter::Now() const { return m_clock.load()->Wall(); }

MemoryLogger::MemoryLogger(std::shared_ptr<LogFormatter> formatter) : m_formatter(std::move(formatter)) {}

void MemoryLogger::LogMessage(const LogRecord& record) {
  // Formatted before the lock is taken.
  std::string line = m_formatter ? m_formatter->Format(record) : record.body;
  std::lock_guard lock(m_mutex);
  m_records.push_back(record);
  m_lines.push_back(std::move(line));
}

std::vector<std::string> MemoryLogger::Lines() const {
  // Drains the shared router first, so records still queued appear in the lines read.
  LogRouter::Shared().Flush();
  std::lock_guard lock(m_mutex);
  return m_lines;
}

std::vector<LogRecord> MemoryLogger::Records() const {
  LogRouter::Shared().Flush();
  std::lock_guard lock(m_mutex);
  return m_records;
}

bool MemoryLogger::Contains(std::string_view fragment) const { return Count(fragment) > 0; }

std::size_t MemoryLogger::Count(std::string_view fragment) const {
  auto lines = Lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(fragment) != std::string::npos;
  }));
}

void MemoryLogger::Clear() {
  LogRouter::Shared().Flush();
  std::lock_guard lock(m_mutex);
  m_records.clear();
  m_lines.clear();
}

}  // namespace ulmo
