/*
 * Drives a RollingFileLogger with a manual clock in a temporary folder, writing nine-character
 * bodies that land as ten-byte lines, so every size limit counts in whole lines. Make builds a
 * logger over the shared folder and Put writes one record and flushes. The tests then check the
 * file names, which carry the prefix and the creation time to the millisecond, along with their
 * contents and modes. A second Make over the same folder stands for a restart.
 */
#include <sys/stat.h>

#include "foundation/log/RollingFileLogger.h"
#include "tests/foundation/LogFixture.h"

namespace ulmo {
namespace {

using namespace std::chrono_literals;

// Lines are the record's body; every line written here is 10 bytes with its line feed.
class BodyFormatter : public LogFormatter {
 public:
  // Returns the body untouched; the line feed in the file comes from the logger, so each Put adds
  // exactly ten bytes.
  std::string Format(const LogRecord& record) const override { return record.body; }
};

class RollingFileLoggerTest : public test::LogFixture {
 protected:
  std::unique_ptr<RollingFileLogger> Make(RollingFileLogger::Limits limits) {
    return std::make_unique<RollingFileLogger>(dir.Path(), std::make_shared<BodyFormatter>(), "app", limits, clock);
  }
  // Flushing after each record lets the test read the file or CurrentFile right away.
  static void Put(RollingFileLogger& logger, const std::string& nineBytes) {
    LogRecord record;
    record.body = nineBytes;
    logger.LogMessage(record);
    logger.Flush();
  }
  std::string Contents(const std::string& name) { return ReadFile(dir.Path() / name); }

  // Three lines fill a file and 100 s ages it out; the 1000-byte quota is never reached unless a
  // test lowers it.
  RollingFileLogger::Limits small{.maximumFileSize = 30,
                                  .rollingFrequency = 100s,
                                  .maximumNumberOfLogFiles = 5,
                                  .logFilesDiskQuota = 1000};
};

TEST_F(RollingFileLoggerTest, RollsOnceAWriteReachesTheSizeLimit) {
  auto logger = Make(small);
  for (const char* line : {"line 0001", "line 0002", "line 0003"}) Put(*logger, line);
  // The third line brought the file to 30 bytes: it is closed, the next line starts a new file.
  EXPECT_EQ(logger->CurrentFile(), std::filesystem::path());
  // The next file is named for the write that opens it: 5 ms later, millisecond 123 becomes 128.
  clock.Advance(5ms);
  Put(*logger, "line 0004");
  EXPECT_EQ(FileNames(dir.Path()),
            (std::vector<std::string>{"app 2023-11-14--22-13-20-123.log", "app 2023-11-14--22-13-20-128.log"}));
  EXPECT_EQ(Contents("app 2023-11-14--22-13-20-123.log"), "line 0001\nline 0002\nline 0003\n");
  EXPECT_EQ(Contents("app 2023-11-14--22-13-20-128.log"), "line 0004\n");
}

// Each line fills its own file while the clock stands still, yet the names step on by a
// millisecond each: 123, 124, 125.
TEST_F(RollingFileLoggerTest, FilesMadeInOneMillisecondGetDistinctNames) {
  small.maximumFileSize = 10;
  auto logger = Make(small);
  for (const char* line : {"line 0001", "line 0002", "line 0003"}) Put(*logger, line);
  EXPECT_EQ(FileNames(dir.Path()),
            (std::vector<std::string>{"app 2023-11-14--22-13-20-123.log", "app 2023-11-14--22-13-20-124.log",
                                      "app 2023-11-14--22-13-20-125.log"}));
}

// The age limit closes the file at exactly 100 s with no write; the next name is 100 s on,
// 22-13-20-123 becoming 22-15-00-123.
TEST_F(RollingFileLoggerTest, RollsWhenTheFileReachesItsAge) {
  auto logger = Make(small);
  Put(*logger, "line 0001");
  auto first = logger->CurrentFile();
  clock.Advance(99s);
  EXPECT_EQ(logger->CurrentFile(), first);
  clock.Advance(1s);  // the timer rolls the file without a write
  EXPECT_EQ(logger->CurrentFile(), std::filesystem::path());
  Put(*logger, "line 0002");
  EXPECT_EQ(FileNames(dir.Path()),
            (std::vector<std::string>{"app 2023-11-14--22-13-20-123.log", "app 2023-11-14--22-15-00-123.log"}));
}

// Files opened at seconds 20 to 27 leave only the five newest, 23 to 27.
TEST_F(RollingFileLoggerTest, KeepsAtMostFiveFilesNewestFirst) {
  small.maximumFileSize = 10;  // one line per file
  auto logger = Make(small);
  for (int i = 0; i < 8; ++i) {
    Put(*logger, "line 000" + std::to_string(i));
    clock.Advance(1s);
  }
  EXPECT_EQ(FileNames(dir.Path()),
            (std::vector<std::string>{"app 2023-11-14--22-13-23-123.log", "app 2023-11-14--22-13-24-123.log",
                                      "app 2023-11-14--22-13-25-123.log", "app 2023-11-14--22-13-26-123.log",
                                      "app 2023-11-14--22-13-27-123.log"}));
}

TEST_F(RollingFileLoggerTest, KeepsOnlyTheNewestFilesThatFitTheQuota) {
  small.logFilesDiskQuota = 65;  // two full files (60 bytes) and a bit
  auto logger = Make(small);
  for (int i = 0; i < 9; ++i) {  // three full files
    Put(*logger, "line 000" + std::to_string(i));
    if (i % 3 == 2) clock.Advance(1s);
  }
  // Writing into a fourth file: it, the two before it and no more fit 65 bytes.
  Put(*logger, "line 0009");
  EXPECT_EQ(FileNames(dir.Path()),
            (std::vector<std::string>{"app 2023-11-14--22-13-21-123.log", "app 2023-11-14--22-13-22-123.log",
                                      "app 2023-11-14--22-13-23-123.log"}));
}

// A file 99 s old is continued and one 100 s old is not; a full file is not continued, while the
// one-line file opened after a roll is.
TEST_F(RollingFileLoggerTest, ARestartContinuesTheNewestFileOnlyWhileItIsUsable) {
  struct Case {
    const char* name;
    std::function<void(RollingFileLogger&)> beforeRestart;
    Duration downtime;
    bool continued;
  };
  std::vector<Case> cases = {
      {"fresh", [](RollingFileLogger&) {}, 99s, true},
      {"too old", [](RollingFileLogger&) {}, 100s, false},
      {"full", [](RollingFileLogger& l) { Put(l, "line 0002"), Put(l, "line 0003"); }, 1s, false},
      {"rolled", [this](RollingFileLogger& l) { Put(l, "line 0002"), Put(l, "line 0003"), clock.Advance(1s),
                                                 Put(l, "line 0004"); },
       1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per case so the counts see only this case's files; the clock keeps running across
    // cases.
    std::filesystem::remove_all(dir.Path());
    std::filesystem::create_directories(dir.Path());
    std::filesystem::path lastBefore;
    std::string textBefore;
    {
      auto logger = Make(small);
      Put(*logger, "line 0001");
      c.beforeRestart(*logger);
      lastBefore = logger->CurrentFile();
      logger->Flush();
      textBefore = ReadFile(lastBefore);
    }
    std::size_t filesBefore = FileNames(dir.Path()).size();
    clock.Advance(c.downtime);
    auto logger = Make(small);
    Put(*logger, "after 001");
    if (c.continued) {
      EXPECT_EQ(logger->CurrentFile(), lastBefore);
      EXPECT_EQ(FileNames(dir.Path()).size(), filesBefore);
      EXPECT_EQ(ReadFile(lastBefore), textBefore + "after 001\n");
      // Its age still counts from its creation, not from the restart.
      auto created = RollingFileLogger::CreationTimeFromName(lastBefore.filename().string(), "app");
      ASSERT_TRUE(created);
      // Advances by what is left of rollingFrequency, counted from the time in the file's name: in
      // the fresh case 99 s have passed, so 1 s more closes the file.
      clock.Advance(small.rollingFrequency - (clock.Wall() - *created));
      EXPECT_EQ(logger->CurrentFile(), std::filesystem::path());
    } else {
      EXPECT_NE(logger->CurrentFile(), lastBefore);
      EXPECT_EQ(FileNames(dir.Path()).size(), filesBefore + 1);
    }
  }
}

// Logs hold addresses, device names and serial numbers: only the user reads them, also the files an
// earlier version left readable by everyone.
TEST_F(RollingFileLoggerTest, FilesAndFoldersAreTheUsersOnly) {
  namespace fs = std::filesystem;
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  // None of these three levels exist yet; each one the logger creates must end up 0700.
  fs::path folder = dir.Path() / "Logs" / "app" / "HubLog";
  {
    RollingFileLogger logger(folder, std::make_shared<BodyFormatter>(), "app", small, clock);
    Put(logger, "line 0001");
    EXPECT_EQ(mode(logger.CurrentFile()), fs::perms(0600));
    Put(logger, "line 0002"), Put(logger, "line 0003");
  }
  for (const auto& p : {dir.Path() / "Logs", dir.Path() / "Logs" / "app", folder}) EXPECT_EQ(mode(p), fs::perms(0700)) << p;
  auto rolled = folder / FileNames(folder).front();
  EXPECT_EQ(mode(rolled), fs::perms(0400));

  // An older install's files and folder.
  fs::permissions(folder, fs::perms(0755));
  // Loosens the rolled file and adds a newer one-line file at 0644, named in the logger's own
  // format, for the next logger to meet.
  fs::permissions(rolled, fs::perms(0444));
  clock.Advance(1s);
  std::ofstream(folder / "app 2023-11-14--22-13-21-500.log") << "old 00001\n";
  fs::permissions(folder / "app 2023-11-14--22-13-21-500.log", fs::perms(0644));
  RollingFileLogger later(folder, std::make_shared<BodyFormatter>(), "app", small, clock);
  Put(later, "line 0004");
  EXPECT_EQ(later.CurrentFile().filename(), "app 2023-11-14--22-13-21-500.log");
  EXPECT_EQ(mode(folder), fs::perms(0700));
  EXPECT_EQ(mode(later.CurrentFile()), fs::perms(0600));
  // The new logger has put the rolled file, which it never writes to, back to 0400.
  EXPECT_EQ(mode(rolled), fs::perms(0400));
}

// The parent path is a regular file, so no folder can be made; Put still returns normally and no
// file is current.
TEST_F(RollingFileLoggerTest, AnUnwritableFolderFailsNoCaller) {
  std::filesystem::path blocker = dir.Path() / "file";
  std::ofstream(blocker) << "x";
  RollingFileLogger logger(blocker / "DeskLog", std::make_shared<BodyFormatter>(), "app", small, clock);
  Put(logger, "line 0001");
  EXPECT_EQ(logger.CurrentFile(), std::filesystem::path());
}

TEST_F(RollingFileLoggerTest, NamesParseBackOnlyForTheirOwnPrefix) {
  auto t = RollingFileLogger::CreationTimeFromName("app 2023-11-14--22-13-20-123.log", "app");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, clock.Wall());
  for (const char* other : {"other 2023-11-14--22-13-20-123.log", "app 2023-11-14--22-13-20-123.txt",
                            "app 2023-11-14--22-13-20-12.log", "app 2023-11-14--22-13-20-123.log.tmp", "app"}) {
    EXPECT_FALSE(RollingFileLogger::CreationTimeFromName(other, "app")) << other;
  }
}

TEST_F(RollingFileLoggerTest, AWriterThatFallsBehindDropsLinesAndCountsThem) {
  auto limits = small;
  limits.maximumFileSize = 1 << 30;
  limits.logFilesDiskQuota = 1 << 30;
  // Room for four queued records, each counted as nine body bytes plus kQueuedRecordOverhead; the
  // 1 GiB limits keep all 20000 records in the single file read below.
  limits.queueLimit = 4 * (9 + kQueuedRecordOverhead);
  auto logger = Make(limits);
  constexpr int kLines = 20000;
  LogRecord record;
  record.body = "line 0001";
  for (int i = 0; i < kLines; ++i) logger->LogMessage(record);
  logger->Flush();
  auto lines = SplitLines(Contents(FileNames(dir.Path()).at(0)));
  // Nothing is lost without a trace: every line is in the file or in a count.
  std::uint64_t counted = 0;
  std::size_t written = 0;
  for (const auto& line : lines) {
    unsigned long long n = 0;
    // Only a drop notice carrying a number makes sscanf return 1; the number is how many records
    // that notice stands for.
    if (std::sscanf(line.c_str(), "Dropped %llu log lines", &n) == 1) {
      counted += n;
    } else {
      EXPECT_EQ(line, "line 0001");
      ++written;
    }
  }
  EXPECT_EQ(written + counted, static_cast<std::uint64_t>(kLines));
  EXPECT_GE(written, 1u);
}

}  // namespace
}  // namespace ulmo
