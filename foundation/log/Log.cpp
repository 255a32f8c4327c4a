/*
 * Turns a level, message and tag into a LogRecord and passes it to the shared router. Each record
 * carries one level bit: desk levels use bits 0-4 and hub levels the same bits shifted up five
 * places. Message and tag are escaped first so that one call always yields one line. An
 * uncategorized message is written to both logs as an error.
 */
#include "foundation/log/Log.h"

#include <cstdio>

#include "foundation/log/LogRouter.h"
#include "foundation/log/ReconnectLogLimiter.h"
#include "foundation/runtime/Thread.h"

namespace ulmo {

std::optional<Submodules> SubmodulesFromRaw(int raw) {
  switch (raw) {
    case 0: return Submodules::None;
    case 1: return Submodules::UlmoDesk;
    case 2: return Submodules::UlmoHub;
    default: return std::nullopt;
  }
}

// The bits do not follow the enum's order: debug gets 8 and info gets 4, so the desk file mask 7
// covers error, warning and info.
std::uint32_t DeskFlag(LogLevel level) {
  switch (level) {
    case LogLevel::error: return logflags::kDeskError;
    case LogLevel::warning: return logflags::kDeskWarning;
    case LogLevel::debug: return logflags::kDeskDebug;
    case LogLevel::info: return logflags::kDeskInfo;
    case LogLevel::verbose: return logflags::kDeskVerbose;
  }
  return logflags::kDeskVerbose;
}

std::uint32_t HubFlag(LogLevel level) { return DeskFlag(level) << logflags::kHubShift; }

namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    // Printable bytes, including bytes of 0x80 and above, pass through; a tab is kept as it
    // stands, and other control bytes become \xNN.
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += '\t'; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
  }
}

}  // namespace

std::string ComposeLogBody(std::string_view tag, long threadNumber, std::string_view message) {
  // Only one trailing line feed survives as a real line end; "[Net 7]:" plus "a\nb\n" becomes
  // "[Net 7]:a\nb" followed by a real line feed.
  bool endsWithLineFeed = !message.empty() && message.back() == '\n';
  if (endsWithLineFeed) message.remove_suffix(1);
  std::string body;
  body.reserve(message.size() + tag.size() + 16);
  if (!tag.empty()) {
    body += '[';
    AppendEscaped(body, tag);
    body += ' ';
    body += std::to_string(threadNumber);
    body += "]:";
  }
  AppendEscaped(body, message);
  if (endsWithLineFeed) body += '\n';
  return body;
}

void WriteUlmoDeskLog(LogLevel level, std::string_view logMessage, std::string_view logTag) {
  auto& router = LogRouter::Shared();
  LogRecord record;
  record.flag = DeskFlag(level);
  record.mask = logflags::kAllLevels;
  record.time = router.Now();
  record.body = ComposeLogBody(logTag, CurrentThreadId(), logMessage);
  // Only error records pass true as the router's second argument.
  router.Log(std::move(record), level == LogLevel::error);
}

void WriteUlmoHubLog(LogLevel level, std::string_view logMessage, std::string_view logTag) {
  // With mask 224 (32 + 64 + 128) only hub error, warning and info pass; debug (8 << 5 = 256) and
  // verbose (512) are dropped.
  std::uint32_t flag = HubFlag(level);
  // Levels outside the hub's mask cost only this test.
  if ((flag & logflags::kHubLevelMask) == 0) return;
  // When the current link log is quiet, the message goes to its WriteLimited and never reaches the
  // router here.
  if (const std::shared_ptr<LinkLog>& link = LinkLog::Current(); link && link->Quiet()) {
    link->WriteLimited(level, logMessage, logTag);
    return;
  }
  auto& router = LogRouter::Shared();
  LogRecord record;
  record.flag = flag;
  record.mask = logflags::kHubLevelMask;
  record.time = router.Now();
  record.body = ComposeLogBody(logTag, CurrentThreadId(), logMessage);
  router.Log(std::move(record), false);
}

void WriteLog(Submodules submodule, LogLevel level, std::string_view logMessage, std::string_view logTag) {
  switch (submodule) {
    case Submodules::UlmoDesk:
      WriteUlmoDeskLog(level, logMessage, logTag);
      return;
    case Submodules::UlmoHub:
      WriteUlmoHubLog(level, logMessage, logTag);
      return;
    // An uncategorized message is prefixed and written to both logs at error level, which the
    // hub's mask always lets through.
    case Submodules::None: {
      std::string message = "[Uncategorized log] ";
      message += logMessage;
      WriteUlmoDeskLog(LogLevel::error, message, logTag);
      WriteUlmoHubLog(LogLevel::error, message, logTag);
      return;
    }
  }
}

}  // namespace ulmo
