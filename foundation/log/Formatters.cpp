/*
 * Formats log lines as a timestamp, a bracketed level letter and the record's body. DateFormatter
 * turns a time into text by walking its pattern once: each run of one letter becomes one field,
 * padded to the run's length. The desk and hub formatters share that line layout and differ only
 * in their date pattern and in how a flag maps to a letter.
 */
#include "foundation/log/Formatters.h"

#include <cstdio>
#include <ctime>

namespace ulmo {

DateFormatter::DateFormatter(std::string pattern, bool utc) : m_pattern(std::move(pattern)), m_utc(utc) {}

std::string DateFormatter::Format(WallTime t) const {
  using namespace std::chrono;
  auto sinceEpoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
  // duration_cast truncates towards zero, so -0.25 s gives 0 s and -250 ms; this turns it into -1
  // s and 750 ms.
  if (millis < 0) {  // times before 1970 floor towards the earlier second
    millis += 1000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (m_utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out;
  out.reserve(m_pattern.size() + 8);
  char buf[16];
  auto put = [&](int value, int width) {
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out += buf;
  };
  for (std::size_t i = 0; i < m_pattern.size();) {
    char c = m_pattern[i];
    // Quoted text is copied without the quotes, an unclosed quote copies to the end, and two
    // adjacent quotes add nothing.
    if (c == '\'') {
      std::size_t end = m_pattern.find('\'', i + 1);
      if (end == std::string::npos) end = m_pattern.size();
      out.append(m_pattern, i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    // The run length is the field width: "yyyy" pads the year to 4 digits and "SSS" turns 7 ms
    // into "007".
    std::size_t run = 1;
    while (i + run < m_pattern.size() && m_pattern[i + run] == c) ++run;
    switch (c) {
      case 'y': put(tm.tm_year + 1900, static_cast<int>(run)); break;
      case 'M': put(tm.tm_mon + 1, static_cast<int>(run)); break;
      case 'd': put(tm.tm_mday, static_cast<int>(run)); break;
      case 'H': put(tm.tm_hour, static_cast<int>(run)); break;
      case 'm': put(tm.tm_min, static_cast<int>(run)); break;
      case 's': put(tm.tm_sec, static_cast<int>(run)); break;
      case 'S': put(static_cast<int>(millis), static_cast<int>(run)); break;
      default: out.append(run, c); break;
    }
    i += run;
  }
  return out;
}

namespace {
// Maps a single desk level bit to its letter; no bit or several bits give 'V'.
char LetterFor(std::uint32_t flag) {
  switch (flag) {
    case 1: return 'E';
    case 2: return 'W';
    case 4: return 'I';
    case 8: return 'D';
    default: return 'V';
  }
}

std::string Line(const DateFormatter& date, char letter, const LogRecord& record) {
  std::string line = date.Format(record.time);
  line += " [";
  line += letter;
  line += "]: - ";
  line += record.body;
  return line;
}
}  // namespace

MyLogFormatter::MyLogFormatter() : dateFormatter("yyyy-MM-dd HH:mm:ss.SSS") {}

char MyLogFormatter::Letter(std::uint32_t flag) { return LetterFor(flag); }

std::string MyLogFormatter::Format(const LogRecord& record) const {
  return Line(dateFormatter, Letter(record.flag), record);
}

HubLogFormatter::HubLogFormatter() : dateFormatter("MM-dd HH:mm:ss.SSS") {}

char HubLogFormatter::Letter(std::uint32_t flag) {
  // Hub flags are desk flags shifted up five bits, so only multiples of 32 are hub levels: 64 / 32
  // = 2 gives 'W', and a desk flag such as 2 gives 'V'.
  if (flag % 32 != 0) return 'V';
  return LetterFor(flag / 32);
}

std::string HubLogFormatter::Format(const LogRecord& record) const {
  return Line(dateFormatter, Letter(record.flag), record);
}

}  // namespace ulmo
