#include <thread>

#include "foundation/log/Formatters.h"
#include "foundation/log/Log.h"
#include "foundation/log/RollingFileLogger.h"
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

}  // namespace
}  // namespace ulmo
