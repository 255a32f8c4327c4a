#include "foundation/settings/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "foundation/io/Fd.h"
#include "foundation/io/PrivateFolder.h"
#include "foundation/log/Log.h"
#include "foundation/paths/Paths.h"

namespace ulmo {

namespace fs = std::filesystem;

struct SettingsStore::Impl {
  fs::path folder;
  fs::path file;

  mutable std::mutex mutex;
  SettingValue values = SettingValue::object();
  // One registered observer. A writer takes the observers of its key under the store's lock and
  // calls them after releasing it; `removed` and `running` let RemoveObserver make sure that none of
  // those calls starts, or is still running, once it has returned.
  struct ObserverSlot {
    std::string key;
    Observer call;
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool removed = false;
  };
  std::map<ObserverId, std::shared_ptr<ObserverSlot>> observers;
  ObserverId nextObserver = 1;
  bool saveFailing = false;
  // The file is there but could not be read: it is kept, read again later, and never saved over
  // until it has been.
  bool loadFailed = false;
  std::chrono::steady_clock::time_point lastLoadTry{};

  // Reads the file into `values` (a value already in `values` wins over the file's). Only a file read
  // in full that is not a JSON object is corrupt; it is moved aside.
  void Load();
  // A load that failed is tried again: always before a write, at most once a second for readers.
  void RetryLoadLocked(bool beforeWrite);
  void MoveAsideLocked(const std::string& problem);
  bool SaveLocked();
  std::vector<std::shared_ptr<ObserverSlot>> ObserversOfLocked(const std::string& key) const;
  static void Notify(const std::vector<std::shared_ptr<ObserverSlot>>& slots,
                     const std::optional<SettingValue>& oldValue, const std::optional<SettingValue>& newValue);
  std::optional<SettingValue> FindLocked(const std::string& key) const;
};

namespace {

constexpr const char* kFileName = "settings.json";
constexpr const char* kCorruptInfix = ".corrupt-";
constexpr std::size_t kMaxCorruptCopies = 3;

std::mutex g_registryMutex;
std::map<std::string, std::shared_ptr<SettingsStore>>& Registry() {
  static auto* registry = new std::map<std::string, std::shared_ptr<SettingsStore>>();
  return *registry;
}

std::string ErrnoText(int error) { return std::string(std::strerror(error)); }

// Replaces `file` with `text` so that a crash at any moment leaves either the old or the new
// contents on disk, never a torn file.
bool ReplaceFileAtomically(const fs::path& file, const std::string& text, std::string& error) {
  fs::path temp = file;
  temp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "open " + temp.string() + ": " + ErrnoText(errno);
    return false;
  }
  bool ok = WriteFully(fd, text) && ::fsync(fd) == 0;
  int savedErrno = errno;
  ::close(fd);
  if (!ok) {
    error = "write " + temp.string() + ": " + ErrnoText(savedErrno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    error = "rename to " + file.string() + ": " + ErrnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself is durable only once the folder is synced.
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

enum class ReadOutcome { Missing, Read, Failed };

std::mutex g_readFaultMutex;
std::function<int(std::string_view)> g_readFault;

int InjectedFault(std::string_view stage) {
  std::lock_guard lock(g_readFaultMutex);
  return g_readFault ? g_readFault(stage) : 0;
}

// The whole file, or why not. Only "no such file" at open is Missing; every other failure is Failed.
ReadOutcome ReadWholeFile(const fs::path& file, std::string& text, std::string& error) {
  int fault = InjectedFault("open");
  int fd = fault ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = fault ? fault : errno;
    if (e == ENOENT) return ReadOutcome::Missing;
    error = "open: " + ErrnoText(e);
    return ReadOutcome::Failed;
  }
  char buffer[16384];
  for (;;) {
    fault = InjectedFault("read");
    ssize_t n = fault ? -1 : ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    int e = fault ? fault : errno;
    if (e == EINTR) continue;
    ::close(fd);
    error = "read: " + ErrnoText(e);
    return ReadOutcome::Failed;
  }
  ::close(fd);
  return ReadOutcome::Read;
}

// The copies of corrupt files beside the file, oldest first.
std::vector<std::pair<long long, fs::path>> CorruptCopies(const fs::path& file) {
  std::vector<std::pair<long long, fs::path>> copies;
  std::string prefix = file.filename().string() + kCorruptInfix;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    char* stop = nullptr;
    long long stamp = std::strtoll(name.c_str() + prefix.size(), &stop, 10);
    copies.emplace_back(stamp, it->path());
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// Keeps the newest kMaxCorruptCopies copies of corrupt files beside the file.
void PruneCorruptCopies(const fs::path& file) {
  auto copies = CorruptCopies(file);
  if (copies.size() <= kMaxCorruptCopies) return;
  std::error_code ec;
  for (std::size_t i = 0; i + kMaxCorruptCopies < copies.size(); ++i) fs::remove(copies[i].second, ec);
}

}  // namespace

void SettingsStore::SetReadFaultForTests(std::function<int(std::string_view stage)> fault) {
  std::lock_guard lock(g_readFaultMutex);
  g_readFault = std::move(fault);
}

void SettingsStore::Impl::Load() {
  lastLoadTry = std::chrono::steady_clock::now();
  std::string text;
  std::string error;
  ReadOutcome outcome = ReadWholeFile(file, text, error);
  if (outcome == ReadOutcome::Missing) {
    loadFailed = false;
    return;
  }
  if (outcome == ReadOutcome::Failed) {
    // Not corrupt: the descriptor table may be full or the disk failing. Moving it aside or saving
    // over it now would lose every setting.
    if (!loadFailed) {
      WriteUlmoHubLog(LogLevel::error,
                      "Settings file " + file.string() + " cannot be read (" + error +
                          "); it is kept and read again before the next write",
                      "");
    }
    loadFailed = true;
    return;
  }
  loadFailed = false;
  std::string problem;
  try {
    auto parsed = SettingValue::parse(text);
    if (parsed.is_object()) {
      for (auto& [key, value] : values.items()) parsed[key] = value;
      values = std::move(parsed);
      return;
    }
    problem = "not a JSON object";
  } catch (const SettingValue::exception& e) {
    problem = e.what();
  }
  MoveAsideLocked(problem);
}

void SettingsStore::Impl::RetryLoadLocked(bool beforeWrite) {
  if (!loadFailed) return;
  if (!beforeWrite && std::chrono::steady_clock::now() - lastLoadTry < std::chrono::seconds(1)) return;
  Load();
}

void SettingsStore::Impl::MoveAsideLocked(const std::string& problem) {
  // Keep the unreadable file for the user instead of overwriting it with the next write.
  long long stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Later than every copy already there, so the newest copies are the ones kept.
  auto copies = CorruptCopies(file);
  if (!copies.empty()) stamp = std::max(stamp, copies.back().first + 1);
  fs::path aside = file;
  aside += kCorruptInfix + std::to_string(stamp);
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) {
    WriteUlmoHubLog(LogLevel::error,
                    "Settings file " + file.string() + " cannot be read (" + problem +
                        ") and cannot be moved aside (" + ec.message() + "); starting empty",
                    "");
    return;
  }
  ::chmod(aside.c_str(), 0600);
  PruneCorruptCopies(file);
  WriteUlmoHubLog(LogLevel::error,
                  "Settings file " + file.string() + " cannot be read (" + problem + "); moved to " +
                      aside.string() + ", starting empty",
                  "");
}

bool SettingsStore::Impl::SaveLocked() {
  std::string error;
  if (loadFailed) {
    error = "the settings file could not be read and is not saved over";
  } else {
    // Invalid UTF-8 in a text must not make the whole suite unsavable.
    std::string text = values.dump(2, ' ', false, SettingValue::error_handler_t::replace);
    text += '\n';
    if (ReplaceFileAtomically(file, text, error)) {
      saveFailing = false;
      return true;
    }
  }
  // Logged once per run of failures: the values stay in memory and the next write tries again.
  if (!saveFailing) {
    saveFailing = true;
    WriteUlmoHubLog(LogLevel::error, "Unable to save settings: " + error, "");
  }
  return false;
}

namespace {
// The observers whose call is on the calling thread's stack: one may remove itself (or an observer
// that called into it) without waiting for its own call to end.
thread_local std::vector<const void*> t_runningObservers;
}  // namespace

std::vector<std::shared_ptr<SettingsStore::Impl::ObserverSlot>> SettingsStore::Impl::ObserversOfLocked(
    const std::string& key) const {
  std::vector<std::shared_ptr<ObserverSlot>> out;
  for (const auto& [id, slot] : observers) {
    if (slot->key == key) out.push_back(slot);
  }
  return out;
}

void SettingsStore::Impl::Notify(const std::vector<std::shared_ptr<ObserverSlot>>& slots,
                                 const std::optional<SettingValue>& oldValue,
                                 const std::optional<SettingValue>& newValue) {
  for (const auto& slot : slots) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->removed) continue;
      ++slot->running;
    }
    struct Running {
      ObserverSlot& slot;
      explicit Running(ObserverSlot& s) : slot(s) { t_runningObservers.push_back(&s); }
      ~Running() {
        t_runningObservers.pop_back();
        std::lock_guard lock(slot.mutex);
        --slot.running;
        slot.idle.notify_all();
      }
    } running(*slot);
    slot->call(oldValue, newValue);
  }
}

std::optional<SettingValue> SettingsStore::Impl::FindLocked(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return *it;
}

SettingsStore::SettingsStore(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SettingsStore::~SettingsStore() = default;

std::shared_ptr<SettingsStore> SettingsStore::Open(const std::string& suite) {
  return OpenAt(ConfigFolder(), suite);
}

std::shared_ptr<SettingsStore> SettingsStore::OpenAt(const fs::path& configRoot, const std::string& suite) {
  // The suite name becomes one folder name; nothing else.
  if (suite.empty() || suite == "." || suite == ".." || suite.find('/') != std::string::npos ||
      suite.find('\0') != std::string::npos) {
    return nullptr;
  }
  fs::path folder = configRoot / suite;
  std::error_code ec;
  // The settings hold device names, serial numbers and pairing state: the user's only.
  if (!MakePrivateFolder(folder, ec)) return nullptr;
  fs::path key = fs::weakly_canonical(folder, ec);
  if (ec) key = folder;

  std::lock_guard lock(g_registryMutex);
  auto& registry = Registry();
  if (auto it = registry.find(key.string()); it != registry.end()) return it->second;
  auto impl = std::make_unique<Impl>();
  impl->folder = folder;
  impl->file = folder / kFileName;
  impl->Load();
  std::shared_ptr<SettingsStore> store(new SettingsStore(std::move(impl)));
  registry.emplace(key.string(), store);
  return store;
}

void SettingsStore::ForgetAllForTests() {
  std::map<std::string, std::shared_ptr<SettingsStore>> dropped;
  std::lock_guard lock(g_registryMutex);
  dropped.swap(Registry());
}

std::optional<std::string> SettingsStore::String(const std::string& key) const {
  std::lock_guard lock(m_impl->mutex);
  m_impl->RetryLoadLocked(false);
  auto it = m_impl->values.find(key);
  if (it == m_impl->values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t SettingsStore::Integer(const std::string& key) const {
  std::lock_guard lock(m_impl->mutex);
  m_impl->RetryLoadLocked(false);
  auto it = m_impl->values.find(key);
  if (it == m_impl->values.end()) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d == d)) return 0;
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    return (end != s.c_str() && errno == 0) ? static_cast<std::int64_t>(v) : 0;
  }
  return 0;
}

bool SettingsStore::Bool(const std::string& key) const {
  std::lock_guard lock(m_impl->mutex);
  m_impl->RetryLoadLocked(false);
  auto it = m_impl->values.find(key);
  if (it == m_impl->values.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) {
    // Texts such as "YES", "true" or "1" read as true, as the settings of other platforms do.
    for (char c : it->get_ref<const std::string&>()) {
      if (c == ' ' || c == '\t') continue;
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
  }
  return false;
}

std::optional<SettingValue> SettingsStore::Dictionary(const std::string& key) const {
  std::lock_guard lock(m_impl->mutex);
  m_impl->RetryLoadLocked(false);
  auto it = m_impl->values.find(key);
  if (it == m_impl->values.end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::optional<SettingValue> SettingsStore::Object(const std::string& key) const {
  std::lock_guard lock(m_impl->mutex);
  m_impl->RetryLoadLocked(false);
  return m_impl->FindLocked(key);
}

bool SettingsStore::Set(const std::string& key, SettingValue value) {
  std::optional<SettingValue> old;
  std::vector<std::shared_ptr<Impl::ObserverSlot>> observers;
  std::optional<SettingValue> now = value;
  bool saved = true;
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->RetryLoadLocked(true);
    old = m_impl->FindLocked(key);
    // The same value again costs no file write (a flood of identical writes once cost an fsync
    // each); observers still hear of it, as they would of any write.
    // (JSON calls 1 and 1.0 equal; the stored kind matters to readers, so it must match too.)
    bool same = old && old->type() == value.type() && *old == value;
    if (!same || m_impl->loadFailed || m_impl->saveFailing) {
      m_impl->values[key] = std::move(value);
      saved = m_impl->SaveLocked();
    }
    observers = m_impl->ObserversOfLocked(key);
  }
  // Outside the lock: an observer may read or write the store again.
  Impl::Notify(observers, old, now);
  return saved;
}

bool SettingsStore::Remove(const std::string& key) {
  std::optional<SettingValue> old;
  std::vector<std::shared_ptr<Impl::ObserverSlot>> observers;
  bool saved;
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->RetryLoadLocked(true);
    auto it = m_impl->values.find(key);
    if (it == m_impl->values.end()) return true;
    old = std::move(*it);
    m_impl->values.erase(it);
    saved = m_impl->SaveLocked();
    observers = m_impl->ObserversOfLocked(key);
  }
  Impl::Notify(observers, old, std::nullopt);
  return saved;
}

SettingsStore::ObserverId SettingsStore::AddObserver(const std::string& key, Observer observer) {
  auto slot = std::make_shared<Impl::ObserverSlot>();
  slot->key = key;
  slot->call = std::move(observer);
  std::lock_guard lock(m_impl->mutex);
  ObserverId id = m_impl->nextObserver++;
  m_impl->observers.emplace(id, std::move(slot));
  return id;
}

void SettingsStore::RemoveObserver(ObserverId id) {
  std::shared_ptr<Impl::ObserverSlot> slot;
  {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->observers.find(id);
    if (it == m_impl->observers.end()) return;
    slot = std::move(it->second);
    m_impl->observers.erase(it);
  }
  // Writers that took the observer before it left the map skip it from now on; a call already
  // running on another thread is waited for, so the observer's owner may go away once this returns.
  auto own = std::count(t_runningObservers.begin(), t_runningObservers.end(), slot.get());
  std::unique_lock lock(slot->mutex);
  slot->removed = true;
  slot->idle.wait(lock, [&] { return slot->running <= own; });
}

const fs::path& SettingsStore::FilePath() const { return m_impl->file; }

}  // namespace ulmo
