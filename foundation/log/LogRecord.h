#pragma once

#include <cstdint>
#include <string>

#include "foundation/runtime/Clock.h"

namespace ulmo {

// One message on its way to the loggers.
struct LogRecord {
  std::string body;       // formatted text: tag, thread number and message
  std::uint32_t flag = 0; // exactly one level bit
  std::uint32_t mask = 0; // the call's level mask
  WallTime time;          // taken on the caller's thread when the record was made
};

// What a record waiting in a queue costs beyond its text: the record, the queued work item and
// the allocator's bookkeeping. Queue limits count it so that millions of short lines are bounded too.
inline constexpr std::size_t kQueuedRecordOverhead = 160;
inline std::size_t QueuedCost(const LogRecord& record) { return record.body.size() + kQueuedRecordOverhead; }

// The line that replaces records a full queue dropped; its flag is the warning of the dropped
// records' log (desk flags lie below 32, hub flags from 32 up).
LogRecord DroppedLinesRecord(std::uint64_t count, bool hub, WallTime time);

class LogFormatter {
 public:
  virtual ~LogFormatter() = default;
  virtual std::string Format(const LogRecord& record) const = 0;
};

// A sink that takes records from the router.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void LogMessage(const LogRecord& record) = 0;
  virtual void Flush() {}
};

}  // namespace ulmo
