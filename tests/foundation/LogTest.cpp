#include <condition_variable>
#include <thread>

#include "foundation/log/Formatters.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogRepeatLimiter.h"
#include "foundation/log/ReconnectLogLimiter.h"
#include "foundation/log/RollingFileLogger.h"
#include "foundation/runtime/SerialQueue.h"
#include "foundation/runtime/Thread.h"
#include "tests/foundation/LogFixture.h"

namespace ulmo {
namespace {

constexpr const char* kHubBanner = "11-14 22:13:20.123 [I]: - ================== Hub Start running ==================";
constexpr const char* kDeskBanner =
    "2023-11-14 22:13:20.123 [I]: - ================== Desk Start running ==================";

class LogTest : public test::LogFixture {
 protected:
  void StartLoggers() { SetupLoggerIn(dir.Path(), "com.zyl.test", clock); }
  std::vector<std::string> Lines(const char* log) {
    LogRouter::Shared().Flush();
    auto files = FileNames(dir.Path() / log);
    EXPECT_EQ(files.size(), 1u) << log;
    if (files.empty()) return {};
    return SplitLines(ReadFile(dir.Path() / log / files[0]));
  }
};

TEST_F(LogTest, LinesAreExactForEveryLevelLogAndTag) {
  WriteUlmoHubLog(LogLevel::error, "before setup", "");  // reaches no file
  StartLoggers();
  const std::string tid = std::to_string(CurrentThreadId());
  const std::string desk = "2023-11-14 22:13:20.123 ";
  const std::string hub = "11-14 22:13:20.123 ";
  struct Case {
    std::function<void()> write;
    std::vector<std::string> deskLines, hubLines;
  };
  std::vector<Case> cases = {
      {[] { WriteUlmoDeskLog(LogLevel::info, "Stop encoder: 1", "Encoder"); },
       {desk + "[I]: - [Encoder " + tid + "]:Stop encoder: 1"}, {}},
      {[] { WriteUlmoDeskLog(LogLevel::error, "failed", ""); }, {desk + "[E]: - failed"}, {}},
      {[] { WriteUlmoDeskLog(LogLevel::warning, "careful", "T"); }, {desk + "[W]: - [T " + tid + "]:careful"}, {}},
      {[] { WriteUlmoDeskLog(LogLevel::debug, "d", "T"); }, {}, {}},
      {[] { WriteUlmoDeskLog(LogLevel::verbose, "v", ""); }, {}, {}},
      {[] { WriteUlmoHubLog(LogLevel::warning, "Skip send server settings because login not ready.", ""); },
       {}, {hub + "[W]: - Skip send server settings because login not ready."}},
      {[] { WriteUlmoHubLog(LogLevel::error, "e", "Hub"); }, {}, {hub + "[E]: - [Hub " + tid + "]:e"}},
      {[] { WriteUlmoHubLog(LogLevel::debug, "d", ""); }, {}, {}},
      {[] { WriteUlmoHubLog(LogLevel::verbose, "v", ""); }, {}, {}},
      {[] { WriteLog(Submodules::UlmoHub, LogLevel::info, "hub only", ""); }, {}, {hub + "[I]: - hub only"}},
      {[] { WriteLog(Submodules::UlmoDesk, LogLevel::info, "desk only", "Tcp"); },
       {desk + "[I]: - [Tcp " + tid + "]:desk only"}, {}},
      {[] { WriteLog(Submodules::None, LogLevel::verbose, "lost", "Usb"); },
       {desk + "[E]: - [Usb " + tid + "]:[Uncategorized log] lost"},
       {hub + "[E]: - [Usb " + tid + "]:[Uncategorized log] lost"}},
      // A trailing line feed is the line's end, not a second, empty line.
      {[] { WriteUlmoHubLog(LogLevel::info, "ends\n", ""); }, {}, {hub + "[I]: - ends"}},
      // Text from outside cannot start a line of its own.
      {[] { WriteUlmoDeskLog(LogLevel::info, "a\r\n2023-01-01 00:00:00.000 [E]: - forged\x1b", ""); },
       {desk + "[I]: - a\\r\\n2023-01-01 00:00:00.000 [E]: - forged\\x1b"}, {}},
  };
  std::vector<std::string> deskExpected = {kDeskBanner}, hubExpected = {kHubBanner};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].write();
    deskExpected.insert(deskExpected.end(), cases[i].deskLines.begin(), cases[i].deskLines.end());
    hubExpected.insert(hubExpected.end(), cases[i].hubLines.begin(), cases[i].hubLines.end());
    ASSERT_EQ(Lines("DeskLog"), deskExpected) << "case " << i;
    ASSERT_EQ(Lines("HubLog"), hubExpected) << "case " << i;
  }
  // Every line ends with one line feed.
  LogRouter::Shared().Flush();
  auto hubFile = dir.Path() / "HubLog" / FileNames(dir.Path() / "HubLog")[0];
  EXPECT_EQ(ReadFile(hubFile).find("\n\n"), std::string::npos);
  EXPECT_EQ(ReadFile(hubFile).back(), '\n');
}

TEST_F(LogTest, FilesAreNamedAfterThePrefixAndTheirUtcCreationTime) {
  StartLoggers();
  LogRouter::Shared().Flush();
  std::vector<std::string> expected = {"com.zyl.test 2023-11-14--22-13-20-123.log"};
  EXPECT_EQ(FileNames(dir.Path() / "DeskLog"), expected);
  EXPECT_EQ(FileNames(dir.Path() / "HubLog"), expected);
}

TEST_F(LogTest, LinesCarryLocalTimeAndFileNamesUtc) {
  // Five and a half hours east of UTC, where 22:13 UTC is already the next morning.
  setenv("TZ", "XST-05:30", 1);
  tzset();
  StartLoggers();
  WriteUlmoHubLog(LogLevel::info, "hub", "");
  WriteUlmoDeskLog(LogLevel::info, "desk", "");
  EXPECT_EQ(Lines("DeskLog").back(), "2023-11-15 03:43:20.123 [I]: - desk");
  EXPECT_EQ(Lines("HubLog").back(), "11-15 03:43:20.123 [I]: - hub");
  const std::string name = "com.zyl.test 2023-11-14--22-13-20-123.log";
  EXPECT_EQ(FileNames(dir.Path() / "DeskLog"), std::vector<std::string>{name});
  EXPECT_EQ(FileNames(dir.Path() / "HubLog"), std::vector<std::string>{name});
}

TEST_F(LogTest, DeskErrorIsInTheFileWhenTheCallReturns) {
  StartLoggers();
  auto file = dir.Path() / "DeskLog" / "com.zyl.test 2023-11-14--22-13-20-123.log";
  for (int i = 0; i < 20; ++i) {
    WriteUlmoDeskLog(LogLevel::info, "info " + std::to_string(i), "");
    WriteUlmoDeskLog(LogLevel::error, "error " + std::to_string(i), "");
    // No flush: the error call itself waited for the file; the info before it is there too.
    auto text = ReadFile(file);
    ASSERT_NE(text.find("[I]: - info " + std::to_string(i) + "\n"), std::string::npos) << i;
    ASSERT_NE(text.find("[E]: - error " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

TEST_F(LogTest, EightWritingThreadsKeepTheirOrder) {
  StartLoggers();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::string message = "t" + std::to_string(t) + " " + std::to_string(i);
        WriteUlmoDeskLog(i % 10 == 0 ? LogLevel::error : LogLevel::info, message, "");
        WriteUlmoHubLog(LogLevel::info, message, "");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const char* log : {"DeskLog", "HubLog"}) {
    auto lines = Lines(log);
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines) << log;
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto body = lines[i].substr(lines[i].find("]: - ") + 5);
      int t = 0, n = 0;
      ASSERT_EQ(std::sscanf(body.c_str(), "t%d %d", &t, &n), 2) << body;
      ASSERT_EQ(n, next[t]++) << log << ": " << lines[i];
    }
  }
}

TEST_F(LogTest, SubmodulesConvertOnlyFromTheirThreeValues) {
  EXPECT_EQ(SubmodulesFromRaw(0), Submodules::None);
  EXPECT_EQ(SubmodulesFromRaw(1), Submodules::UlmoDesk);
  EXPECT_EQ(SubmodulesFromRaw(2), Submodules::UlmoHub);
  EXPECT_EQ(SubmodulesFromRaw(3), std::nullopt);
  EXPECT_EQ(SubmodulesFromRaw(-1), std::nullopt);
}

TEST_F(LogTest, LettersFollowTheFlagOfEachLog) {
  struct Case {
    std::uint32_t flag;
    char desk, hub;
  };
  for (auto c : std::vector<Case>{{1, 'E', 'V'}, {2, 'W', 'V'}, {4, 'I', 'V'}, {8, 'D', 'V'}, {16, 'V', 'V'},
                                  {32, 'V', 'E'}, {64, 'V', 'W'}, {128, 'V', 'I'}, {256, 'V', 'D'},
                                  {512, 'V', 'V'}, {33, 'V', 'V'}, {0, 'V', 'V'}}) {
    EXPECT_EQ(MyLogFormatter::Letter(c.flag), c.desk) << c.flag;
    EXPECT_EQ(HubLogFormatter::Letter(c.flag), c.hub) << c.flag;
  }
}

TEST_F(LogTest, RepeatedLinesAreWrittenInBurstsAndTheRestCounted) {
  auto memory = std::make_shared<MemoryLogger>();
  LogRouter::Shared().AddLogger(memory, logflags::kHubFileMask);
  LogRepeatLimiter limiter({.burst = 3, .interval = std::chrono::seconds(10), .maxKeys = 4}, clock);
  auto write = [&](std::string_view key, std::string_view message) {
    WriteLogLimited(limiter, key, Submodules::UlmoHub, LogLevel::warning, message, "");
  };
  for (int i = 0; i < 1000; ++i) write("link 1: unknown type", "Unknown type " + std::to_string(i));
  // Another key, and another link with the same kind of line, have bursts of their own.
  write("link 1: bad login", "Bad login");
  write("link 2: unknown type", "Unknown type on link 2");
  EXPECT_EQ(memory->Lines(), (std::vector<std::string>{"Unknown type 0", "Unknown type 1", "Unknown type 2",
                                                       "Bad login", "Unknown type on link 2"}));
  memory->Clear();

  // The next interval starts with the count of what the last one held back.
  clock.Advance(std::chrono::seconds(10));
  write("link 1: unknown type", "Unknown type again");
  EXPECT_EQ(memory->Lines(), (std::vector<std::string>{
                                 "Held back 997 more lines \"link 1: unknown type\" (3 are written per 10 s)",
                                 "Unknown type again"}));
  memory->Clear();

  // When the link ends its count is reported, and its keys are forgotten.
  for (int i = 0; i < 5; ++i) write("link 1: unknown type", "more");
  for (int i = 0; i < 5; ++i) write("link 2: unknown type", "more");
  memory->Clear();
  ReportHeldBack(limiter, "link 1:", Submodules::UlmoHub, LogLevel::warning, "");
  EXPECT_EQ(memory->Lines(), (std::vector<std::string>{
                                 "Held back 3 more lines \"link 1: unknown type\" (3 are written per 10 s)"}));
  EXPECT_TRUE(limiter.TakeHeldBack("link 1:").empty());
  EXPECT_EQ(limiter.TakeHeldBack("link 2:"), (std::vector<std::pair<std::string, std::uint64_t>>{
                                                 {"link 2: unknown type", 2}}));
}

TEST_F(LogTest, RepeatLimiterKeepsItsTableBoundedUnderEndlessKeys) {
  LogRepeatLimiter limiter({.burst = 2, .interval = std::chrono::seconds(10), .maxKeys = 8}, clock);
  std::size_t written = 0;
  for (int i = 0; i < 10000; ++i) written += limiter.Admit("key " + std::to_string(i)).write ? 1 : 0;
  // Eight keys of their own, then the rest share one burst.
  EXPECT_EQ(written, 8u + 2u);
  auto counts = limiter.TakeHeldBack();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].second, 10000u - 10u);
  // Once their interval is over, quiet keys make room for new ones.
  clock.Advance(std::chrono::seconds(10));
  for (int i = 0; i < 8; ++i) limiter.Admit("old " + std::to_string(i));
  clock.Advance(std::chrono::seconds(11));
  EXPECT_TRUE(limiter.Admit("new").write);
  EXPECT_TRUE(limiter.Admit("new").write);
  EXPECT_FALSE(limiter.Admit("new").write);
  EXPECT_EQ(limiter.TakeHeldBack("new"), (std::vector<std::pair<std::string, std::uint64_t>>{{"new", 1}}));
}

// The lines one connection writes, the way the transport, the channel and the hub write theirs.
void WriteConnectionLines(const std::shared_ptr<LinkLog>& link, const std::string& name) {
  LinkLog::Scope scope(link);
  for (const char* what : {" connected", " login", " closed"}) WriteUlmoHubLog(LogLevel::info, name + what, "");
}

// Intervals of 10 s.
std::shared_ptr<ReconnectLogLimiter> MakeReconnectLimiter(std::size_t connections, std::size_t burst,
                                                          std::size_t addresses, Clock& clock) {
  ReconnectLogLimiter::Limits limits;
  limits.connections = connections;
  limits.lines = {.burst = burst, .interval = std::chrono::seconds(10), .maxKeys = addresses};
  return std::make_shared<ReconnectLogLimiter>(limits, clock);
}

TEST_F(LogTest, APeerReconnectingBeforeLoginHasOnlyItsOwnLinesLimited) {
  auto memory = std::make_shared<MemoryLogger>();
  LogRouter::Shared().AddLogger(memory, logflags::kHubFileMask);
  auto limiter = MakeReconnectLimiter(2, 2, 3, clock);
  auto lines = [&] {
    auto all = memory->Lines();
    memory->Clear();
    return all;
  };

  // The first connections of an address are written in full, however close together.
  WriteConnectionLines(limiter->Accepted("10.0.0.1"), "a1");
  clock.Advance(std::chrono::seconds(9));
  WriteConnectionLines(limiter->Accepted("10.0.0.1"), "a2");
  EXPECT_EQ(lines().size(), 6u);

  // Beyond them the address's connections share a burst; everything else is written as ever,
  // from the same thread too.
  clock.Advance(std::chrono::seconds(9));
  auto a3 = limiter->Accepted("10.0.0.1");
  EXPECT_TRUE(a3->Quiet());
  WriteConnectionLines(a3, "a3");
  WriteConnectionLines(limiter->Accepted("10.0.0.1"), "a4");
  WriteConnectionLines(limiter->Accepted("10.0.0.2"), "b1");
  WriteUlmoHubLog(LogLevel::info, "another part of the hub", "");
  WriteUlmoDeskLog(LogLevel::info, "the desk log is not the hub's", "");
  EXPECT_EQ(lines(), (std::vector<std::string>{"a3 connected", "a3 login", "b1 connected", "b1 login", "b1 closed",
                                               "another part of the hub"}));

  // Work queued for a quiet connection stays its work on the thread that runs it.
  {
    SerialQueue queue("test.queue");
    LinkLog::Scope scope(a3);
    queue.async(LinkLog::Bind([] { WriteUlmoHubLog(LogLevel::info, "a3 queued", ""); }));
    queue.async([] { WriteUlmoHubLog(LogLevel::info, "unrelated work", ""); });
    queue.sync([] {});
  }
  EXPECT_EQ(lines(), std::vector<std::string>{"unrelated work"});

  // A login ends the quiet state of that connection only, and it does not count against the address.
  a3->LoggedIn();
  WriteConnectionLines(a3, "a3");
  WriteConnectionLines(limiter->Accepted("10.0.0.1"), "a5");
  EXPECT_EQ(lines(), (std::vector<std::string>{"a3 connected", "a3 login", "a3 closed"}));

  // The next interval starts with the count of what the last one held back, which is reported once.
  clock.Advance(std::chrono::seconds(5));
  WriteConnectionLines(limiter->Accepted("10.0.0.1"), "a6");
  clock.Advance(std::chrono::seconds(5));
  WriteConnectionLines(limiter->Accepted("10.0.0.1"), "a7");
  auto heldBack = [](int count) {
    return "Held back " + std::to_string(count) +
           " more lines \"connections from 10.0.0.1 before login\" (2 are written per 10 s)";
  };
  EXPECT_EQ(lines(), (std::vector<std::string>{heldBack(11), "a7 connected", "a7 login"}));
  limiter->ReportHeldBack();
  EXPECT_EQ(lines(), std::vector<std::string>{heldBack(1)});
  limiter->ReportHeldBack();
  EXPECT_TRUE(lines().empty());

  // A pause of an interval forgives the address.
  clock.Advance(std::chrono::seconds(10));
  WriteConnectionLines(limiter->Accepted("10.0.0.1"), "a8");
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(LogTest, ReconnectLimiterKeepsItsTableOfAddressesBounded) {
  auto limiter = MakeReconnectLimiter(1, 1, 4, clock);
  // Endless new addresses: a few are remembered, and once the table is full every further one is quiet.
  std::size_t quiet = 0;
  for (int i = 0; i < 10000; ++i) {
    quiet += limiter->Accepted("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256))->Quiet();
  }
  EXPECT_EQ(quiet, 10000u - 4u);
  // Addresses not heard from for an interval make room again.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(limiter->Accepted("10.1.0.1")->Quiet());
}

// Holds the router's queue inside its first record until released, as a slow disk would.
class StallingLogger : public Logger {
 public:
  void LogMessage(const LogRecord& record) override {
    std::unique_lock lock(m_mutex);
    m_entered = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_released; });
    m_bodies.push_back(record.body);
  }
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_cv.notify_all();
  }
  void WaitUntilHeld() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_entered; });
  }
  std::vector<std::string> Bodies() {
    LogRouter::Shared().Flush();
    std::lock_guard lock(m_mutex);
    return m_bodies;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_entered = false;
  bool m_released = false;
  std::vector<std::string> m_bodies;
};

TEST_F(LogTest, AFullRouterQueueDropsLinesAndLogsTheirCount) {
  auto stalling = std::make_shared<StallingLogger>();
  LogRouter::Shared().AddLogger(stalling, logflags::kAllLevels);
  const std::string body(40, 'x');
  // Room for ten such records behind the one the logger holds.
  LogRouter::Shared().SetQueueLimit(10 * (body.size() + kQueuedRecordOverhead));
  WriteUlmoHubLog(LogLevel::warning, "held", "");
  stalling->WaitUntilHeld();
  for (int i = 0; i < 100000; ++i) WriteUlmoHubLog(LogLevel::warning, body, "");
  for (int i = 0; i < 5; ++i) WriteUlmoDeskLog(LogLevel::info, body, "");
  stalling->Release();
  LogRouter::Shared().Flush();
  WriteUlmoHubLog(LogLevel::info, "after", "");
  auto bodies = stalling->Bodies();
  LogRouter::Shared().SetQueueLimit(LogRouter::kDefaultQueueLimit);
  // The held record still counts against the limit until it is delivered: nine more got in.
  std::vector<std::string> expected = {"held",
                                       "Dropped 5 log lines: they came faster than the log could take them",
                                       "Dropped 99991 log lines: they came faster than the log could take them"};
  expected.insert(expected.end(), 9, body);
  expected.push_back("after");
  // Each log hears of its own losses, once, before the next line that got through.
  EXPECT_EQ(bodies, expected);
}

}  // namespace
}  // namespace ulmo
