/*
 * Tests UsableCores against the calling thread's CPU affinity, and CgroupCpuQuotaCores against
 * cgroup trees written into a temporary folder. AllowedCpus reads the test thread's own affinity
 * set. CoresWhenPinnedTo narrows the set on a separate thread, so the test thread keeps its full
 * set for later cases. The cgroup table writes v1 or v2 control files under a TempFolder root and
 * passes matching /proc cgroup text. It expects quota divided by period, rounded up and taken as
 * the smallest along the path, or 0 when no quota applies or the text is unreadable.
 */
#include "foundation/runtime/UsableCores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <thread>
#include <vector>

#include "TempFolder.h"

namespace ulmo {
namespace {

namespace fs = std::filesystem;

// The CPUs the test itself may use, lowest first.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // Pid 0 means the calling thread. On failure the empty vector makes the test's ASSERT_FALSE stop
  // it.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// UsableCores as a thread pinned to the first `count` allowed CPUs sees it; the test's own threads
// keep their set.
unsigned CoresWhenPinnedTo(const std::vector<int>& cpus, std::size_t count) {
  unsigned seen = 0;
  // sched_setaffinity on pid 0 changes only the calling thread, so pinning happens on a throwaway
  // thread. If pinning fails, seen stays 0 and the caller's expectation fails.
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Requires count <= cpus.size(). The callers guarantee this with the cpus.size() >= n guard.
    for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0) seen = UsableCores();
  });
  pinned.join();
  return seen;
}

TEST(UsableCoresTest, FollowsTheAffinitySet) {
  const auto cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  const unsigned all = UsableCores();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, cpus.size());
  EXPECT_EQ(CoresWhenPinnedTo(cpus, 1), 1u);
  for (std::size_t n : {2u, 3u}) {
    // Pinning to n CPUs is only expected to report n when the affinity set has n CPUs and the
    // unpinned result already reached n.
    if (cpus.size() >= n && all >= n) {
      EXPECT_EQ(CoresWhenPinnedTo(cpus, n), n);
    }
  }
}

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(UsableCoresTest, CgroupQuotaIsTheSmallestOnTheWayUpRoundedUp) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below the mount
    std::string procCgroup;
    unsigned expected;
  };
  // Example: "150000 100000" is 1.5 cores and rounds up to 2. "1000 100000" is 0.01 and rounds up
  // to 1. For a/b, 300000/100000 = 3 beats the child's 6.
  const Case cases[] = {
      {"v2 without a quota", {{"user.slice/app/cpu.max", "max 100000\n"}}, "0::/user.slice/app\n", 0},
      {"v2 quota on the group", {{"user.slice/app/cpu.max", "200000 100000\n"}}, "0::/user.slice/app\n", 2},
      {"v2 a part core rounds up", {{"app/cpu.max", "150000 100000\n"}}, "0::/app\n", 2},
      {"v2 a tiny quota is one core", {{"app/cpu.max", "1000 100000\n"}}, "0::/app\n", 1},
      {"v2 the parent's is smaller",
       {{"a/cpu.max", "300000 100000"}, {"a/b/cpu.max", "600000 100000"}},
       "0::/a/b\n",
       3},
      // A container sees its own group at the mount's root while the path names the host's.
      {"v2 container root", {{"cpu.max", "400000 100000"}}, "0::/docker/abc\n", 4},
      {"v2 unreadable text", {{"app/cpu.max", "lots 100000"}}, "0::/app\n", 0},
      {"v1 combined controllers",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       "4:memory:/job\n3:cpu,cpuacct:/job\n",
       3},
      {"v1 no quota",
       {{"cpu/job/cpu.cfs_quota_us", "-1\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
       "1:cpu:/job\n",
       0},
      {"no cgroup at all", {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so files from one case cannot feed the next.
    test::TempFolder root;
    for (const auto& [path, text] : c.files) Write(root.Path() / path, text);
    EXPECT_EQ(CgroupCpuQuotaCores(root.Path(), c.procCgroup), c.expected);
  }
}

}  // namespace
}  // namespace ulmo
