#include "foundation/settings/SettingsStore.h"

#include <fcntl.h>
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

  void Load();
  void SaveLocked();
  std::vector<std::shared_ptr<ObserverSlot>> ObserversOfLocked(const std::string& key) const;
  static void Notify(const std::vector<std::shared_ptr<ObserverSlot>>& slots,
                     const std::optional<SettingValue>& oldValue, const std::optional<SettingValue>& newValue);
  std::optional<SettingValue> FindLocked(const std::string& key) const;
};

namespace {

constexpr const char* kFileName = "settings.json";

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

}  // namespace

void SettingsStore::Impl::Load() {
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string problem;
  try {
    auto parsed = SettingValue::parse(text.str());
    if (parsed.is_object()) {
      values = std::move(parsed);
      return;
    }
    problem = "not a JSON object";
  } catch (const SettingValue::exception& e) {
    problem = e.what();
  }
  // Keep the unreadable file for the user instead of overwriting it with the next write.
  auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  fs::path aside = file;
  aside += ".corrupt-" + std::to_string(stamp);
  fs::rename(file, aside, ec);
  if (ec) {
    WriteUlmoHubLog(LogLevel::error,
                    "Settings file " + file.string() + " cannot be read (" + problem +
                        ") and cannot be moved aside (" + ec.message() + "); starting empty",
                    "");
  } else {
    WriteUlmoHubLog(LogLevel::error,
                    "Settings file " + file.string() + " cannot be read (" + problem + "); moved to " +
                        aside.string() + ", starting empty",
                    "");
  }
}

void SettingsStore::Impl::SaveLocked() {
  // Invalid UTF-8 in a text must not make the whole suite unsavable.
  std::string text = values.dump(2, ' ', false, SettingValue::error_handler_t::replace);
  text += '\n';
  std::string error;
  if (ReplaceFileAtomically(file, text, error)) {
    saveFailing = false;
    return;
  }
  // Logged once per run of failures: the values stay in memory and the next write tries again.
  if (!saveFailing) {
    saveFailing = true;
    WriteUlmoHubLog(LogLevel::error, "Unable to save settings: " + error, "");
  }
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
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return nullptr;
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
  auto it = m_impl->values.find(key);
  if (it == m_impl->values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t SettingsStore::Integer(const std::string& key) const {
  std::lock_guard lock(m_impl->mutex);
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
  auto it = m_impl->values.find(key);
  if (it == m_impl->values.end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::optional<SettingValue> SettingsStore::Object(const std::string& key) const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->FindLocked(key);
}

void SettingsStore::Set(const std::string& key, SettingValue value) {
  std::optional<SettingValue> old;
  std::vector<std::shared_ptr<Impl::ObserverSlot>> observers;
  std::optional<SettingValue> now = value;
  {
    std::lock_guard lock(m_impl->mutex);
    old = m_impl->FindLocked(key);
    m_impl->values[key] = std::move(value);
    m_impl->SaveLocked();
    observers = m_impl->ObserversOfLocked(key);
  }
  // Outside the lock: an observer may read or write the store again.
  Impl::Notify(observers, old, now);
}

void SettingsStore::Remove(const std::string& key) {
  std::optional<SettingValue> old;
  std::vector<std::shared_ptr<Impl::ObserverSlot>> observers;
  {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->values.find(key);
    if (it == m_impl->values.end()) return;
    old = std::move(*it);
    m_impl->values.erase(it);
    m_impl->SaveLocked();
    observers = m_impl->ObserversOfLocked(key);
  }
  Impl::Notify(observers, old, std::nullopt);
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
