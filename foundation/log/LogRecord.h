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
