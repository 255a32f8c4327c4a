/*
 * Decides per key whether a repeating log line is written or only counted, and writes the counts
 * through WriteLog. Admit finds or makes the key's entry under one mutex and writes at most burst
 * lines per window. TakeHeldBack hands out and forgets the counts of a group of keys. When the
 * table is full of live keys, new keys share one overflow entry.
 */
#include "foundation/log/LogRepeatLimiter.h"

namespace ulmo {

LogRepeatLimiter::LogRepeatLimiter(Limits limits, Clock& clock) : m_limits(limits), m_clock(clock) {}

LogRepeatLimiter::Entry& LogRepeatLimiter::EntryFor(std::string_view key, SteadyTime now) {
  auto it = m_entries.find(key);
  if (it != m_entries.end()) return it->second;
  if (m_entries.size() >= m_limits.maxKeys) {
    // Keys whose interval is over and that hold no count can go; a key that still counts stays so
    // its count is reported.
    std::erase_if(m_entries, [&](const auto& item) {
      return item.second.heldBack == 0 && now - item.second.windowStart >= m_limits.interval;
    });
    // Still full, so the new key gets the shared overflow entry, and its lines count together with
    // those of every other unremembered key.
    if (m_entries.size() >= m_limits.maxKeys) return m_overflow;
  }
  return m_entries.emplace(std::string(key), Entry{now}).first->second;
}

LogRepeatLimiter::Verdict LogRepeatLimiter::Admit(std::string_view key) {
  SteadyTime now = m_clock.Steady();
  std::lock_guard lock(m_mutex);
  Entry& entry = EntryFor(key, now);
  // Example with burst 5 and interval 10 s: lines at 0 to 4 s are written and a sixth at 5 s is
  // only counted. The first line at 10 s or later restarts the window and is written with heldBack
  // 1.
  if (now - entry.windowStart >= m_limits.interval) {
    entry.windowStart = now;
    entry.written = 0;
  }
  Verdict verdict;
  if (entry.written >= m_limits.burst) {
    ++entry.heldBack;
    return verdict;
  }
  ++entry.written;
  verdict.write = true;
  verdict.heldBack = entry.heldBack;
  entry.heldBack = 0;
  return verdict;
}

std::vector<std::pair<std::string, std::uint64_t>> LogRepeatLimiter::TakeHeldBack(std::string_view prefix) {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::lock_guard lock(m_mutex);
  // Keys that share the prefix sit next to each other in the sorted map, starting at lower_bound.
  // Every one of them is erased, even one with no count.
  for (auto it = m_entries.lower_bound(prefix); it != m_entries.end() && it->first.starts_with(prefix);) {
    if (it->second.heldBack > 0) counts.emplace_back(it->first, it->second.heldBack);
    it = m_entries.erase(it);
  }
  // Only the empty prefix takes the overflow count, since those lines belong to no single key.
  if (prefix.empty() && m_overflow.heldBack > 0) {
    counts.emplace_back("(other lines)", m_overflow.heldBack);
    m_overflow = Entry{};
  }
  return counts;
}

namespace {

// The interval is shown truncated to whole seconds.
std::string HeldBackLine(std::string_view key, std::uint64_t count, const LogRepeatLimiter::Limits& limits) {
  return "Held back " + std::to_string(count) + " more lines \"" + std::string(key) + "\" (" +
         std::to_string(limits.burst) + " are written per " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.interval).count()) + " s)";
}

}  // namespace

void WriteLogLimited(LogRepeatLimiter& limiter, std::string_view key, Submodules submodule, LogLevel level,
                     std::string_view logMessage, std::string_view logTag) {
  LogRepeatLimiter::Verdict verdict = limiter.Admit(key);
  if (!verdict.write) return;
  if (verdict.heldBack > 0) {
    WriteLog(submodule, level, HeldBackLine(key, verdict.heldBack, limiter.GetLimits()), logTag);
  }
  WriteLog(submodule, level, logMessage, logTag);
}

void ReportHeldBack(LogRepeatLimiter& limiter, std::string_view prefix, Submodules submodule, LogLevel level,
                    std::string_view logTag) {
  for (const auto& [key, count] : limiter.TakeHeldBack(prefix)) {
    WriteLog(submodule, level, HeldBackLine(key, count, limiter.GetLimits()), logTag);
  }
}

}  // namespace ulmo
