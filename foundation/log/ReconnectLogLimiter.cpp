/*
 * Tracks which accepted connection each thread is working for and, per peer address, whether that
 * connection's lines are quiet. Accepted counts connections per address and returns a LinkLog, and
 * Scope installs it as the thread's current link. The lines of quiet links go through one shared
 * repeat limiter keyed by address, and LoggedIn takes a connection back out of its address's
 * count.
 */
#include "foundation/log/ReconnectLogLimiter.h"

namespace ulmo {

namespace {

// Each thread has its own current link; Scope sets it and restores it.
thread_local std::shared_ptr<LinkLog> t_current;

}  // namespace

// Every connection of one address gets the same key, so its quiet connections share one count.
LinkLog::LinkLog(std::shared_ptr<ReconnectLogLimiter> limiter, std::string address, bool quiet)
    : m_limiter(std::move(limiter)),
      m_address(std::move(address)),
      m_key("connections from " + m_address + " before login"),
      m_quiet(quiet) {}

void LinkLog::LoggedIn() {
  // The effect runs once, however often the login is reported.
  if (m_loggedIn.exchange(true)) return;
  m_quiet = false;
  m_limiter->Forgive(m_address);
}

void LinkLog::WriteLimited(LogLevel level, std::string_view logMessage, std::string_view logTag) {
  // The limiter writes through the hub log again, this time straight to the file.
  Scope outside(nullptr);
  WriteLogLimited(m_limiter->m_lines, m_key, Submodules::UlmoHub, level, logMessage, logTag);
}

const std::shared_ptr<LinkLog>& LinkLog::Current() { return t_current; }

std::shared_ptr<LinkLog> LinkLog::QuietCurrent() { return t_current && t_current->Quiet() ? t_current : nullptr; }

// The previous link is saved, so nested Scopes restore their links in reverse order.
LinkLog::Scope::Scope(std::shared_ptr<LinkLog> link) : m_previous(std::exchange(t_current, std::move(link))) {}

LinkLog::Scope::~Scope() { t_current = std::move(m_previous); }

ReconnectLogLimiter::ReconnectLogLimiter(Limits limits, Clock& clock)
    : m_limits(limits), m_clock(clock), m_lines(limits.lines, clock) {}

std::shared_ptr<LinkLog> ReconnectLogLimiter::Accepted(const std::string& address) {
  const SteadyTime now = m_clock.Steady();
  bool quiet = true;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_peers.find(address);
    if (it == m_peers.end()) {
      if (m_peers.size() >= m_limits.lines.maxKeys) {
        // Only runs when the table is full: addresses silent for an interval are dropped. If none
        // is, the new address gets no entry and its connection stays quiet.
        std::erase_if(m_peers, [&](const auto& item) { return now - item.second.lastConnection >= Interval(); });
      }
      if (m_peers.size() < m_limits.lines.maxKeys) it = m_peers.emplace(address, Peer{now, 0}).first;
    }
    if (it != m_peers.end()) {
      Peer& peer = it->second;
      if (now - peer.lastConnection >= Interval()) peer.connections = 0;
      peer.lastConnection = now;
      // With connections 5, the sixth connection without a pause of an interval reaches count 6
      // and is quiet.
      quiet = ++peer.connections > m_limits.connections;
    }
  }
  return std::make_shared<LinkLog>(shared_from_this(), address, quiet);
}

void ReconnectLogLimiter::Forgive(const std::string& address) {
  std::lock_guard lock(m_mutex);
  auto it = m_peers.find(address);
  // The count never goes below zero.
  if (it != m_peers.end() && it->second.connections > 0) --it->second.connections;
}

void ReconnectLogLimiter::ReportHeldBack() {
  // With no current link, the count lines are written straight out and not through a quiet link's
  // limiter.
  LinkLog::Scope outside(nullptr);
  ulmo::ReportHeldBack(m_lines, "", Submodules::UlmoHub, LogLevel::warning, "");
}

}  // namespace ulmo
