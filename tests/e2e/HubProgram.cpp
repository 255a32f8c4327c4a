#include "tests/e2e/HubProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace ulmo::test {

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status of a child that has ended, without waiting; none while it runs.
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

struct Child {
  pid_t pid;
  std::string name;
};

// The processes whose parent is the given one, with their names.
std::vector<Child> ChildrenOf(pid_t parent) {
  std::vector<Child> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold blanks, so read after its closing bracket.
    std::string stat = ReadFile(entry.path() / "stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back({std::stoi(name), stat.substr(open + 1, close - open - 1)});
  }
  return children;
}

}  // namespace

HubProgram::HubProgram(Options options)
    : m_options(std::move(options)), m_home(m_folder.Path() / "home"), m_output(m_folder.Path() / "run.log") {
  std::filesystem::create_directories(m_home / ".config" / "pulse");
  // A fresh user whose sound client does not start a server on its own: the script's test for a
  // reachable server then decides, as on a machine without one (for root it never autospawns).
  std::ofstream(m_home / ".config" / "pulse" / "client.conf") << "autospawn = no\n";
}

std::filesystem::path HubProgram::BuiltProgram() { return ULMO_HUB_PROGRAM; }

HubProgram::~HubProgram() {
  if (Running()) Stop(15s);
}

bool HubProgram::Start(std::chrono::seconds limit) {
  // run.sh starts the program it builds: a case that starts a copy of its own starts it as run.sh
  // would, through the script run.sh hands over to.
  const bool throughRunSh = m_options.throughRunSh && m_options.program.empty();
  if (throughRunSh) limit = std::max(limit, std::chrono::seconds(600));
  std::vector<std::string> env{
      "HOME=" + m_home.string(),
      "LANG=C.UTF-8",
  };
  for (auto& variable : m_ports.Environment()) env.push_back(std::move(variable));
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  for (const auto& extra : m_options.extraEnvironment) env.push_back(extra);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string shell = "/bin/bash";
  std::string script = std::string(ULMO_SOURCE_DIR) +
                       (throughRunSh ? "/scripts/run.sh" : "/scripts/lib/start-hub.sh");
  std::string agree = "--agree";
  std::string program = m_options.program.empty() ? BuiltProgram().string() : m_options.program.string();
  std::vector<char*> argv{shell.data(), script.data()};
  if (m_options.agree) argv.push_back(agree.data());
  if (!throughRunSh) argv.push_back(program.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a script that will not stop can be ended with all it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return false;
  m_script = pid;

  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string output = Output();
    // The script says so just before it starts the program.
    if (output.find("run: starting ") != std::string::npos && ProgramPid() > 0) {
      const std::string marker = "started a private X display ";
      if (auto at = output.find(marker); at != std::string::npos) {
        auto from = at + marker.size();
        m_display = output.substr(from, output.find_first_of(" \n", from) - from);
      }
      return true;
    }
    if (Reap(m_script)) {
      m_script = -1;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int HubProgram::Stop(std::chrono::seconds limit) {
  if (!Running()) return -1;
  ::kill(m_script, SIGTERM);
  return AwaitEnd(limit);
}

int HubProgram::Interrupt(std::chrono::seconds limit) {
  if (!Running()) return -1;
  ::kill(-m_script, SIGINT);
  return AwaitEnd(limit);
}

int HubProgram::AwaitEnd(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto status = Reap(m_script)) {
      m_script = -1;
      return *status;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The script runs the program and the display in process groups of their own.
  for (const Child& child : ChildrenOf(m_script)) ::kill(child.pid, SIGKILL);
  ::kill(-m_script, SIGKILL);
  ::waitpid(m_script, nullptr, 0);
  m_script = -1;
  return -1;
}

pid_t HubProgram::ProgramPid() const {
  if (!Running()) return -1;
  for (const Child& child : ChildrenOf(m_script)) {
    if (child.name == "ULMO_Hub") return child.pid;
  }
  return -1;
}

std::map<std::string, std::string> HubProgram::ProgramEnvironment() const {
  std::map<std::string, std::string> variables;
  pid_t pid = ProgramPid();
  if (pid <= 0) return variables;
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::size_t from = 0;
  while (from < text.size()) {
    auto end = text.find('\0', from);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(from, end - from);
    if (auto equals = entry.find('='); equals != std::string::npos) {
      variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    from = end + 1;
  }
  return variables;
}

std::string HubProgram::Output() const { return ReadFile(m_output); }

}  // namespace ulmo::test
