// The Secret Service backend against a real service. Each case re-runs itself as a child process of
// this binary: inside a private D-Bus session with its own unlocked keyring, or with no reachable
// bus at all, so nothing touches the user's own keyring.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "foundation/log/LogRouter.h"
#include "platform/credentials/linux/SecretServiceCredentialStore.h"
#include "platform/credentials/linux/SessionBusAddress.h"
#include "tests/platform/credentials/RefusingBusProxy.h"
#include "tests/foundation/TempFolder.h"

namespace ulmo {
namespace {

constexpr int kCannotStart = 77;
constexpr const char* kChildVariable = "ULMO_CREDENTIAL_TEST_CHILD";
const CredentialItem kItem{"com.ulmohub.test", "SystemKey", "ULMO Hub test key"};
constexpr const char* kSecret = "Zq8RkW3nTb6YhM1x";

bool InChild() { return std::getenv(kChildVariable) != nullptr; }

std::string CurrentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

struct ChildResult {
  int exitCode = -1;
  std::string output;
};

// Runs this test again in a child process through /bin/sh with the given environment and script;
// the script ends by exec'ing "$0" --gtest_filter="$1".
ChildResult RunChild(const std::string& script, const std::filesystem::path& home, const std::string& mode,
                     const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = CurrentTestFilter();
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    unsetenv("DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv(kChildVariable, mode.c_str(), 1);
    for (const auto& [name, value] : extraEnv) setenv(name.c_str(), value.c_str(), 1);
    std::string filterArg = "--gtest_filter=" + filter;
    execl("/bin/sh", "sh", "-c", script.c_str(), self.c_str(), filterArg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  ChildResult result;
  std::array<char, 4096> buffer;
  ssize_t n;
  while ((n = read(pipeFds[0], buffer.data(), buffer.size())) > 0) result.output.append(buffer.data(), static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A private session bus with an unlocked keyring that holds nothing yet. With a first mode, the
// test runs once in that mode before it runs in `mode`, on the same bus.
ChildResult RunWithPrivateSecretService(const std::filesystem::path& home, const std::string& mode = "keyring",
                                        const std::string& firstMode = "") {
  const std::string first =
      firstMode.empty() ? "" : std::string(kChildVariable) + "=" + firstMode + " \"$0\" \"$1\" || exit 1; ";
  const std::string script =
      "command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null || exit 77\n"
      "exec dbus-run-session -- sh -c '"
      "printf ulmo-test-password | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null "
      "|| exit 77; " + first + "exec \"$0\" \"$1\"' \"$0\" \"$1\"";
  return RunChild(script, home, mode);
}

void ExpectChildPassed(const ChildResult& child) {
  if (child.exitCode == kCannotStart) {
    GTEST_SKIP() << "no private Secret Service could be started (dbus-run-session and gnome-keyring-daemon "
                    "are installed by scripts/install-deps.sh)";
  }
  EXPECT_EQ(child.exitCode, 0) << child.output;
  // A filter that matched nothing would pass as well.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when some file below the folder holds the text as it is.
bool SomeFileHolds(const std::filesystem::path& folder, const std::string& text) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && ReadAll(it->path()).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(SecretServiceCredentialStoreTest, KeepsTheSecretInTheKeyringAcrossStores) {
  if (InChild()) {
    {
      SecretServiceCredentialStore store;
      EXPECT_EQ(store.Lookup(kItem).status, CredentialLookup::Status::Missing);
      store.Write(kItem, kSecret);
      EXPECT_EQ(store.Read(kItem), kSecret);
      store.Write(kItem, std::string(kSecret) + "2");
      EXPECT_TRUE(store.IsLasting());
    }
    // Another store object (a later run of the program) finds it in the keyring.
    SecretServiceCredentialStore later;
    EXPECT_EQ(later.Read(kItem), std::string(kSecret) + "2");
    EXPECT_EQ(later.Read(CredentialItem{"com.ulmohub.test", "Other", ""}), std::nullopt);
    later.Delete(kItem);
    EXPECT_EQ(later.Read(kItem), std::nullopt);
    later.Write(kItem, kSecret);
    EXPECT_FALSE(later.InMemoryOnly());
    return;
  }
  test::TempFolder home;
  ChildResult child = RunWithPrivateSecretService(home.Path());
  ExpectChildPassed(child);
  if (child.exitCode == 0) {
    // The keyring keeps it encrypted: no file of the session holds the key as text.
    EXPECT_TRUE(std::filesystem::exists(home.Path() / "data" / "keyrings"));
    EXPECT_FALSE(SomeFileHolds(home.Path(), kSecret));
  }
}

// The lines of the log that name the fallback; none may carry the secret.
std::size_t FallbackWarnings(MemoryLogger& log) {
  std::size_t warnings = 0;
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    if (line.find("No Secret Service reachable") != std::string::npos) ++warnings;
  }
  return warnings;
}

// A unix socket at the path that refuses connections (bound, never listening) or takes them and never
// says a word (listening, never accepting); closed with the object.
class UnixSocketAt {
 public:
  UnixSocketAt(const std::filesystem::path& path, bool listening) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           (!listening || ::listen(m_fd, 8) == 0);
  }
  ~UnixSocketAt() {
    if (m_fd >= 0) ::close(m_fd);
  }
  UnixSocketAt(const UnixSocketAt&) = delete;
  UnixSocketAt& operator=(const UnixSocketAt&) = delete;
  bool Ok() const { return m_ok; }

 private:
  int m_fd = -1;
  bool m_ok = false;
};

// A session bus that names no socket that is there means there is no service that could hold a key: the
// lookup finds nothing at once (so the hub makes a key at once rather than waiting for the bus all run long),
// and what is written lives in memory for the run, with one warning and never in a file.
TEST(SecretServiceCredentialStoreTest, WithoutAReachableSessionBusNothingIsFoundAndTheSecretLivesInMemory) {
  if (InChild()) {
    auto log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(log, 0xFFFFFFFF);
    SecretServiceCredentialStore store;
    EXPECT_EQ(store.Lookup(kItem).status, CredentialLookup::Status::Missing);
    EXPECT_FALSE(store.IsLasting());
    store.Write(kItem, kSecret);
    EXPECT_EQ(store.Read(kItem), kSecret);
    store.Delete(kItem);
    EXPECT_EQ(store.Lookup(kItem).status, CredentialLookup::Status::Missing);
    store.Write(kItem, kSecret);
    EXPECT_EQ(store.Read(kItem), kSecret);
    EXPECT_EQ(FallbackWarnings(*log), 1u);
    LogRouter::Shared().RemoveAllLoggers();
    return;
  }
  struct Case {
    const char* name;
    std::function<std::string(const std::filesystem::path&)> address;  // empty: none configured
  };
  const Case cases[] = {
      {"none configured", [](const auto&) { return std::string(); }},
      {"switched off", [](const auto&) { return std::string("disabled:"); }},
      {"socket missing", [](const auto& home) { return "unix:path=" + (home / "no-bus-here").string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder home;
    std::vector<std::pair<std::string, std::string>> env;
    if (std::string address = c.address(home.Path()); !address.empty()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
    ExpectChildPassed(RunChild("exec \"$0\" \"$1\"", home.Path(), "nobus", env));
    EXPECT_FALSE(SomeFileHolds(home.Path(), kSecret)) << "the fallback never writes the key to a file";
  }
}

// Runs the test again in a child whose session bus is a socket of its own in a fresh home: one that
// refuses connections, or one that takes them and never answers. The key never reaches a file.
void ExpectChildPassesBesideBusSocket(const std::string& mode, bool listening) {
  test::TempFolder home;
  UnixSocketAt bus(home.Path() / "bus", listening);
  ASSERT_TRUE(bus.Ok());
  ExpectChildPassed(RunChild("exec \"$0\" \"$1\"", home.Path(), mode,
                             {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.Path() / "bus").string()}}));
  EXPECT_FALSE(SomeFileHolds(home.Path(), kSecret));
}

// A bus that takes the connection but does not answer may answer later: a lookup is an error, never
// "missing" (the key may well be stored), and the caller asks again.
TEST(SecretServiceCredentialStoreTest, ABusThatTakesTheConnectionButDoesNotAnswerIsAnError) {
  if (InChild()) {
    auto log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(log, 0xFFFFFFFF);
    SecretServiceCredentialStore store(std::chrono::milliseconds(300));
    CredentialLookup lookup = store.Lookup(kItem);
    EXPECT_EQ(lookup.status, CredentialLookup::Status::Error);
    EXPECT_FALSE(lookup.error.empty());
    EXPECT_FALSE(store.IsLasting());
    EXPECT_EQ(store.Lookup(kItem).status, CredentialLookup::Status::Error);
    // What is written meanwhile is this run's value.
    store.Write(kItem, kSecret);
    EXPECT_EQ(store.Read(kItem), kSecret);
    EXPECT_EQ(FallbackWarnings(*log), 1u);
    LogRouter::Shared().RemoveAllLoggers();
    return;
  }
  ExpectChildPassesBesideBusSocket("silentbus", true);
}

std::size_t RefusalLines(MemoryLogger& log) {
  std::size_t lines = 0;
  for (const auto& line : log.Lines()) lines += line.find("The session bus refuses the connection") != std::string::npos;
  return lines;
}

// Asks the store as the hub server does: again when it says to, until it stops answering "error".
// Gives the last answer and how long the asking took.
std::pair<CredentialLookup, std::chrono::milliseconds> LookupUntilAnswered(CredentialStore& store) {
  const auto start = std::chrono::steady_clock::now();
  auto took = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  CredentialLookup lookup = store.Lookup(kItem);
  while (lookup.status == CredentialLookup::Status::Error && lookup.retryAfter && took() < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(*lookup.retryAfter);
    lookup = store.Lookup(kItem);
  }
  return {lookup, took()};
}

// A session bus whose socket is there but refuses the connection may be one that is still starting
// beside the program: the store asks it again for a while (saying so once) before it takes it that
// there is no service. A bus that answers within that while gives the key stored in it, and no new
// one is needed; one that refuses throughout ends in the in-memory fallback.
TEST(SecretServiceCredentialStoreTest, ABusSocketThatRefusesIsAskedAgainForAWhile) {
  if (InChild()) {
    const std::string mode = std::getenv(kChildVariable);
    if (mode == "store") {
      SecretServiceCredentialStore store;
      store.Write(kItem, kSecret);
      EXPECT_TRUE(store.IsLasting());
      return;
    }
    auto log = std::make_shared<MemoryLogger>();
    LogRouter::Shared().AddLogger(log, 0xFFFFFFFF);
    if (mode == "starting") {
      // The real bus stays where dbus-run-session put it; the store is sent to one still starting.
      std::string real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      ASSERT_EQ(real.rfind("unix:path=", 0), 0u) << real;
      real = real.substr(10, real.find(',') == std::string::npos ? std::string::npos : real.find(',') - 10);
      const std::filesystem::path starting = std::filesystem::path(std::getenv("HOME")) / "starting-bus";
      test::RefusingBusProxy bus(starting, real, std::chrono::seconds(3));
      ASSERT_TRUE(bus.Ok());
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + starting.string()).c_str(), 1);
      SecretServiceCredentialStore store;
      auto [lookup, took] = LookupUntilAnswered(store);
      EXPECT_EQ(lookup.status, CredentialLookup::Status::Found) << lookup.error;
      EXPECT_EQ(lookup.secret, std::optional<std::string>(kSecret));
      EXPECT_GE(took, std::chrono::milliseconds(2500));
      EXPECT_TRUE(store.IsLasting());
      EXPECT_EQ(FallbackWarnings(*log), 0u);
    } else {
      SecretServiceCredentialStore store(std::chrono::seconds(5), std::chrono::milliseconds(1500));
      auto [lookup, took] = LookupUntilAnswered(store);
      EXPECT_EQ(lookup.status, CredentialLookup::Status::Missing) << lookup.error;
      EXPECT_GE(took, std::chrono::milliseconds(1400));
      EXPECT_LT(took, std::chrono::seconds(5));
      EXPECT_FALSE(store.IsLasting());
      store.Write(kItem, kSecret);
      EXPECT_EQ(store.Read(kItem), kSecret);
      EXPECT_EQ(FallbackWarnings(*log), 1u);
    }
    EXPECT_EQ(RefusalLines(*log), 1u);
    LogRouter::Shared().RemoveAllLoggers();
    return;
  }
  {
    SCOPED_TRACE("socket exists, refuses for 3 s, then answers");
    test::TempFolder home;
    ExpectChildPassed(RunWithPrivateSecretService(home.Path(), "starting", "store"));
  }
  {
    SCOPED_TRACE("socket exists and refuses throughout");
    ExpectChildPassesBesideBusSocket("refusing", false);
  }
}

// Which bus addresses name a socket that is there; the others mean no service at all.
TEST(SecretServiceCredentialStoreTest, TellsABusAddressThatNamesNoSocket) {
  test::TempFolder folder;
  UnixSocketAt socket(folder.Path() / "bus", false);
  ASSERT_TRUE(socket.Ok());
  const std::string there = (folder.Path() / "bus").string();
  const std::string missing = (folder.Path() / "none").string();
  struct Case {
    std::string address;
    std::string runtimeDir;
    bool exists;
  };
  const Case cases[] = {
      {"", "", false},
      {"", folder.Path().string(), true},
      {"", (folder.Path() / "elsewhere").string(), false},
      {"disabled:", folder.Path().string(), false},
      {"unix:path=" + missing, "", false},
      {"unix:path=" + there, "", true},
      {"unix:path=" + there + ",guid=0123", "", true},
      {"unix:path=" + missing + ";unix:path=" + there, "", true},
      {"unix:path=" + folder.Path().string() + "/%62us", "", true},
      {"unix:abstract=/tmp/dbus-x", "", true},
      {"autolaunch:", "", false},
      {"nonsense", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionBusSocketExists(c.address, c.runtimeDir), c.exists) << "'" << c.address << "' in '" << c.runtimeDir << "'";
  }
}

// The process-wide store is one object, so the pairing window reads what the hub server wrote even
// when both live on the in-memory fallback.
TEST(SecretServiceCredentialStoreTest, SystemStoreIsOneObject) {
  EXPECT_EQ(SystemCredentialStore().get(), SystemCredentialStore().get());
}

}  // namespace
}  // namespace ulmo
