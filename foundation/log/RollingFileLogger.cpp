/*
 * Writes log lines to rolling files in one folder and does all file work on its own serial queue.
 * LogMessage reserves queue bytes and queues the write. The first write continues the newest file;
 * later writes open a file when none is open, append, and roll at the size limit. An age timer
 * rolls the file too. Each roll syncs the file, makes it read-only and prunes the folder.
 */
#include "foundation/log/RollingFileLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/io/Fd.h"
#include "foundation/io/PrivateFolder.h"
#include "foundation/log/Formatters.h"

namespace ulmo {

namespace fs = std::filesystem;

namespace {

// Log files hold addresses, device names and serial numbers: the user's only. A rolled file loses
// its write permission: that is how a later start knows not to continue it.
constexpr mode_t kOpenMode = 0600;
constexpr mode_t kRolledMode = 0400;

const DateFormatter& FileNameDate() {
  // Never destroyed: the loggers live on the never-destroyed router and may write during exit.
  static const DateFormatter* formatter =
      new DateFormatter("yyyy'-'MM'-'dd'--'HH'-'mm'-'ss'-'SSS", /*utc=*/true);
  return *formatter;
}

struct LogFile {
  fs::path path;
  WallTime created;
  std::uint64_t size;
};

// Lists this prefix's regular files, with the creation time taken from each name. A size that
// cannot be read counts as 0, and a directory error ends the listing early.
std::vector<LogFile> ListFiles(const fs::path& folder, const std::string& prefix) {
  std::vector<LogFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto created = RollingFileLogger::CreationTimeFromName(it->path().filename().string(), prefix);
    if (!created || !it->is_regular_file(ec)) continue;
    std::uint64_t size = it->file_size(ec);
    if (ec) size = 0;
    files.push_back({it->path(), *created, size});
  }
  // Newest first; the name breaks ties so the order is the same every time.
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    return a.created != b.created ? a.created > b.created : a.path > b.path;
  });
  return files;
}

}  // namespace

RollingFileLogger::RollingFileLogger(fs::path folder, std::shared_ptr<LogFormatter> formatter,
                                     std::string filePrefix, Limits limits, Clock& clock)
    : m_folder(std::move(folder)),
      m_formatter(std::move(formatter)),
      m_prefix(std::move(filePrefix)),
      m_limits(limits),
      m_clock(clock),
      m_queue("com.ulmohub.log." + m_folder.filename().string(), clock) {}

RollingFileLogger::~RollingFileLogger() {
  m_queue.sync([this] { CloseFile(); });
  m_queue.Stop();
}

std::optional<WallTime> RollingFileLogger::CreationTimeFromName(const std::string& fileName,
                                                                const std::string& prefix) {
  // "<prefix> yyyy-MM-dd--HH-mm-ss-SSS.log"
  constexpr std::size_t kStampLength = 28;  // "yyyy-MM-dd--HH-mm-ss-SSS.log"
  // Example: the prefix "ulmo" needs a name of 4 + 1 + 28 = 33 characters.
  if (fileName.size() != prefix.size() + 1 + kStampLength) return std::nullopt;
  if (fileName.compare(0, prefix.size(), prefix) != 0 || fileName[prefix.size()] != ' ') return std::nullopt;
  std::string stamp = fileName.substr(prefix.size() + 1);
  std::tm tm{};
  int millis = 0;
  int consumed = 0;
  // %n records how far parsing got, so any text after ".log" makes the name be rejected.
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2d--%2d-%2d-%2d-%3d.log%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis, &consumed) != 7 ||
      static_cast<std::size_t>(consumed) != stamp.size()) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0; timegm reads the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t seconds = timegm(&tm);
  return WallTime(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
}

void RollingFileLogger::LogMessage(const LogRecord& record) {
  std::size_t cost = QueuedCost(record);
  if (m_queuedBytes.fetch_add(cost) + cost > m_limits.queueLimit) {
    m_queuedBytes -= cost;
    // Only the kind of the latest dropped line is kept, and the count line written later carries
    // that kind.
    m_droppedHub = record.flag >= 32;
    ++m_dropped;
    return;
  }
  m_queue.async([this, cost, record] {
    // Pending drops are written ahead of this record and stamped with its time.
    if (std::uint64_t dropped = m_dropped.exchange(0)) {
      WriteRecord(DroppedLinesRecord(dropped, m_droppedHub, record.time));
    }
    WriteRecord(record);
    m_queuedBytes -= cost;
  });
}

void RollingFileLogger::WriteRecord(const LogRecord& record) {
  std::string line = m_formatter->Format(record);
  // A newline is added only when the formatter gave none.
  if (line.empty() || line.back() != '\n') line += '\n';
  Write(line);
}

void RollingFileLogger::Flush() {
  m_queue.sync([this] {
    if (std::uint64_t dropped = m_dropped.exchange(0)) {
      WriteRecord(DroppedLinesRecord(dropped, m_droppedHub, m_clock.Wall()));
    }
    // Syncs only when something has been written since the last sync.
    if (m_fd >= 0 && m_dirty) {
      ::fdatasync(m_fd);
      m_dirty = false;
    }
  });
}

fs::path RollingFileLogger::CurrentFile() {
  fs::path path;
  // Read on the queue, because these fields are touched only there.
  m_queue.sync([&] { path = m_fd >= 0 ? m_path : fs::path(); });
  return path;
}

void RollingFileLogger::Write(const std::string& line) {
  // Runs on the first line, on the queue, not at construction.
  if (!m_started) {
    m_started = true;
    ContinueNewestOrStartNew();
  }
  // When no file is open and none can be made, the line is lost.
  if (m_fd < 0 && !OpenFile()) return;
  std::size_t written = 0;
  WriteFully(m_fd, line, &written);
  m_size += written;
  m_dirty = true;
  // The check comes after the write, so a file can end one line past the limit. At 5242800 bytes,
  // a 100-byte line brings it to 5242900 and rolls it.
  if (m_size >= m_limits.maximumFileSize) Roll();
}

void RollingFileLogger::ContinueNewestOrStartNew() {
  std::error_code ec;
  MakePrivateFolder(m_folder, ec);
  auto files = ListFiles(m_folder, m_prefix);
  // Files an earlier version left readable by everyone become the user's only.
  for (const auto& file : files) {
    struct stat old{};
    if (::stat(file.path.c_str(), &old) == 0 && (old.st_mode & 077) != 0) ::chmod(file.path.c_str(), old.st_mode & 0700);
  }
  if (files.empty()) return;
  const LogFile& newest = files.front();
  struct stat st{};
  // A missing owner write bit marks a file that an earlier run rolled.
  bool rolled = ::stat(newest.path.c_str(), &st) != 0 || (st.st_mode & S_IWUSR) == 0;
  auto age = m_clock.Wall() - newest.created;
  // A file that is too full or too old is made read-only, so no later start picks it up. With no
  // fd set, the next write opens a new file.
  if (rolled || newest.size >= m_limits.maximumFileSize || age >= m_limits.rollingFrequency) {
    if (!rolled) ::chmod(newest.path.c_str(), kRolledMode);
    return;
  }
  // No O_CREAT here: if the file vanished after the listing, m_fd stays closed and a new file is
  // made.
  int fd = ::open(newest.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  m_fd = fd;
  m_path = newest.path;
  m_size = newest.size;
  // The timer counts from the file's own creation: a file created 23 h ago with a 24 h frequency
  // rolls in 1 h.
  ArmAgeTimer(newest.created);
}

bool RollingFileLogger::OpenFile() {
  std::error_code ec;
  MakePrivateFolder(m_folder, ec);
  WallTime created = m_clock.Wall();
  // Truncated to the milliseconds the name can carry, so the timer and the name agree.
  created = std::chrono::time_point_cast<std::chrono::milliseconds>(created);
  // Two files created in the same millisecond would share a name: the later one moves on by 1 ms.
  fs::path path;
  int fd = -1;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    path = m_folder / (m_prefix + " " + FileNameDate().Format(created) + ".log");
    // O_EXCL makes a name clash fail with EEXIST instead of appending to another file.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kOpenMode);
    if (fd >= 0 || errno != EEXIST) break;
    created += std::chrono::milliseconds(1);
  }
  if (fd < 0) {
    // The caller is never failed; one console line tells whoever looks why the file stays empty.
    if (!m_reportedFailure) {
      m_reportedFailure = true;
      std::fprintf(stderr, "log: cannot create a file in %s: %s\n", m_folder.c_str(), std::strerror(errno));
    }
    return false;
  }
  // Reset so that a later failure is reported again.
  m_reportedFailure = false;
  m_fd = fd;
  m_path = path;
  m_size = 0;
  ArmAgeTimer(created);
  // Pruning runs once the new file exists, so it is listed and counts as the current file.
  DeleteOldFiles();
  return true;
}

void RollingFileLogger::ArmAgeTimer(WallTime created) {
  // Any earlier timer is cancelled, so only one file's age is watched.
  m_queue.Cancel(m_ageTimer);
  auto remaining = m_limits.rollingFrequency - (m_clock.Wall() - created);
  if (remaining < Duration::zero()) remaining = Duration::zero();
  fs::path path = m_path;
  // The path is captured so that a timer firing after the file has changed rolls nothing.
  m_ageTimer = m_queue.after(remaining, [this, path] {
    m_ageTimer = 0;
    if (m_fd >= 0 && m_path == path) Roll();
  });
}

void RollingFileLogger::Roll() {
  if (m_fd < 0) return;
  m_queue.Cancel(m_ageTimer);
  m_ageTimer = 0;
  fs::path rolled = m_path;
  // CloseFile clears m_path, so the path is saved first for the chmod.
  CloseFile();
  ::chmod(rolled.c_str(), kRolledMode);
  DeleteOldFiles();
}

void RollingFileLogger::DeleteOldFiles() {
  auto files = ListFiles(m_folder, m_prefix);
  std::size_t kept = 0;
  std::uint64_t total = 0;
  bool keeping = true;
  for (const auto& file : files) {
    bool current = m_fd >= 0 && file.path == m_path;
    // Going from newest to oldest, files are kept while both the count and the quota still fit;
    // after the first one that does not, every older file is removed. Example with quota 20971520
    // and three files of 8 MiB: the third would bring the total to 24 MiB, so it goes.
    if (keeping && kept < m_limits.maximumNumberOfLogFiles && total + file.size <= m_limits.logFilesDiskQuota) {
      ++kept;
      total += file.size;
      continue;
    }
    // Skipping the current file does not end the run of kept files.
    if (current) continue;  // the file being written is never deleted
    keeping = false;
    std::error_code ec;
    fs::remove(file.path, ec);
  }
}

void RollingFileLogger::CloseFile() {
  if (m_fd < 0) return;
  // Synced before closing when unsynced data remains. The fields are reset so the next write opens
  // a new file.
  if (m_dirty) ::fdatasync(m_fd);
  ::close(m_fd);
  m_fd = -1;
  m_dirty = false;
  m_path.clear();
  m_size = 0;
}

}  // namespace ulmo
