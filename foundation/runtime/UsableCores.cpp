#include "foundation/runtime/UsableCores.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ulmo {

namespace {

namespace fs = std::filesystem;

std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// Whole cores of a quota over a period, rounded up; 0 for no quota ("max", -1, unreadable).
unsigned QuotaCores(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::max(1.0, std::ceil(static_cast<double>(quota) / static_cast<double>(period))));
}

unsigned ReadV2(const fs::path& group) {
  std::istringstream in(ReadSmallFile(group / "cpu.max"));
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return 0;
  try {
    return QuotaCores(std::stoll(quota), period);
  } catch (...) {
    return 0;
  }
}

unsigned ReadV1(const fs::path& group) {
  long long quota = 0, period = 0;
  std::istringstream q(ReadSmallFile(group / "cpu.cfs_quota_us"));
  std::istringstream p(ReadSmallFile(group / "cpu.cfs_period_us"));
  if (!(q >> quota) || !(p >> period)) return 0;
  return QuotaCores(quota, period);
}

// The smallest quota from the group up to the mount's root. Inside a container the group's path
// names the host's hierarchy while the mount shows the container's own group at its root, so
// parts of the path may not exist below the mount: those are skipped, and the root is always read.
unsigned SmallestOnTheWay(const fs::path& mount, std::string_view group, unsigned (*read)(const fs::path&)) {
  unsigned least = 0;
  fs::path relative = fs::path(std::string(group)).relative_path();
  for (;;) {
    const unsigned cores = read(mount / relative);
    if (cores > 0) least = least == 0 ? cores : std::min(least, cores);
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return least;
}

}  // namespace

unsigned CgroupCpuQuotaCores(const fs::path& cgroupRoot, std::string_view procCgroup) {
  unsigned least = 0;
  auto take = [&least](unsigned cores) {
    if (cores > 0) least = least == 0 ? cores : std::min(least, cores);
  };
  std::istringstream lines{std::string(procCgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // hierarchy-id:controllers:path
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      take(SmallestOnTheWay(cgroupRoot, path, ReadV2));
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name != "cpu") continue;
      // Version 1 mounts the controller on its own folder, named after every controller it holds.
      take(SmallestOnTheWay(cgroupRoot / controllers, path, ReadV1));
      if (controllers != "cpu") take(SmallestOnTheWay(cgroupRoot / "cpu", path, ReadV1));
    }
  }
  return least;
}

unsigned UsableCores() {
  unsigned cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned quota = CgroupCpuQuotaCores("/sys/fs/cgroup", ReadSmallFile("/proc/self/cgroup"));
  if (quota > 0) cores = std::min(cores, quota);
  return std::max(1u, cores);
}

}  // namespace ulmo
