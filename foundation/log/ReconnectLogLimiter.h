#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/log/LogRepeatLimiter.h"

namespace ulmo {

class ReconnectLogLimiter;

// One accepted connection, as every layer that writes lines about it (transport, channel, hub) sees
// it. The lines a thread writes to the hub log while a Scope of it is open are that connection's
// lines; work queued for the connection elsewhere is wrapped with Bind so they stay its lines there.
class LinkLog {
 public:
  LinkLog(std::shared_ptr<ReconnectLogLimiter> limiter, std::string address, bool quiet);

  // Whether its lines go through its address's limiter instead of straight to the log.
  bool Quiet() const { return m_quiet.load(std::memory_order_relaxed); }
  // The peer logged in over this connection: its lines are written again from here on, and the
  // connection no longer counts against its address.
  void LoggedIn();
  // The hub log's part: writes a line of a quiet connection through its address's limiter.
  void WriteLimited(LogLevel level, std::string_view logMessage, std::string_view logTag);

  // The connection whose lines the current thread writes; none outside a Scope.
  static const std::shared_ptr<LinkLog>& Current();
  // The current connection while it is quiet; none otherwise (a connection never turns quiet later).
  static std::shared_ptr<LinkLog> QuietCurrent();

  class Scope {
   public:
    explicit Scope(std::shared_ptr<LinkLog> link);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<LinkLog> m_previous;
  };

  // Work that runs in the current thread's connection, wherever it is run.
  template <typename Work>
  static auto Bind(Work work) {
    return [link = Current(), work = std::move(work)]() mutable {
      Scope scope(link);
      work();
    };
  }

 private:
  const std::shared_ptr<ReconnectLogLimiter> m_limiter;
  const std::string m_address;
  const std::string m_key;
  std::atomic<bool> m_quiet;
  std::atomic<bool> m_loggedIn{false};
};

// A peer that reconnects in a loop without logging in makes the transport, the channel and the hub
// write a score of lines about each connection again, and would roll the log history away.
// Per peer address this counts the connections that came without a pause of an interval between
// them; past `connections` of them each further one is quiet until it logs in: the lines of the
// quiet connections of an address share one limiter (the first few of an interval written, the
// rest counted). A connection that logs in is not counted; a pause of an interval forgives the
// address. Lines of other addresses, of a logged-in peer and of anything else are written as ever.
class ReconnectLogLimiter : public std::enable_shared_from_this<ReconnectLogLimiter> {
 public:
  struct Limits {
    std::size_t connections = 5;
    // Its interval is also the pause that forgives an address, and its maxKeys bounds the table of
    // addresses: when it is full of addresses heard from within an interval, a new one is quiet.
    LogRepeatLimiter::Limits lines{.burst = 5, .interval = std::chrono::seconds(60), .maxKeys = 256};
  };

  explicit ReconnectLogLimiter(Limits limits, Clock& clock = SystemClock::Instance());

  // A connection from address was accepted.
  std::shared_ptr<LinkLog> Accepted(const std::string& address);
  // Writes the counts of the quiet connections' lines held back and not yet reported.
  void ReportHeldBack();
  Duration Interval() const { return m_limits.lines.interval; }

 private:
  friend class LinkLog;
  void Forgive(const std::string& address);

  struct Peer {
    SteadyTime lastConnection;
    std::size_t connections = 0;
  };

  const Limits m_limits;
  Clock& m_clock;
  std::mutex m_mutex;
  std::map<std::string, Peer, std::less<>> m_peers;  // under m_mutex
  LogRepeatLimiter m_lines;
};

}  // namespace ulmo
