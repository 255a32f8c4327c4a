#pragma once

#include <string>

#include "foundation/log/LogRecord.h"

namespace ulmo {

// Formats a time in the local time zone with a small pattern language: yyyy MM dd HH mm ss SSS,
// text in single quotes copied as it stands.
class DateFormatter {
 public:
  explicit DateFormatter(std::string pattern, bool utc = false);
  std::string Format(WallTime t) const;
  const std::string& Pattern() const { return m_pattern; }

 private:
  std::string m_pattern;
  bool m_utc;
};

// Desk log lines: "yyyy-MM-dd HH:mm:ss.SSS [L]: - body".
class MyLogFormatter : public LogFormatter {
 public:
  MyLogFormatter();
  std::string Format(const LogRecord& record) const override;
  static char Letter(std::uint32_t flag);

  DateFormatter dateFormatter;
};

// Hub log lines: "MM-dd HH:mm:ss.SSS [L]: - body" (no year).
class HubLogFormatter : public LogFormatter {
 public:
  HubLogFormatter();
  std::string Format(const LogRecord& record) const override;
  static char Letter(std::uint32_t flag);

  DateFormatter dateFormatter;
};

}  // namespace ulmo
