#pragma once

#include <filesystem>
#include <string_view>

namespace ulmo {

// The cores the calling thread may run on: the CPUs of its affinity set (taskset, a container's
// cpuset), fewer where the CPU quota of its control group, or of a group above it, allows less
// time (a quota of 1.5 cores counts as 2). At least 1. std::thread::hardware_concurrency counts
// every core of the machine instead, which oversizes every thread pool under a limit.
unsigned UsableCores();

// The CPU quota, in whole cores rounded up, that the control groups hold for the process whose
// /proc/<pid>/cgroup reads `procCgroup`, with the cgroup file system mounted at `cgroupRoot`
// (version 2's cpu.max or version 1's cpu.cfs_quota_us over cpu.cfs_period_us, the smallest on
// the way from the process's group up to the root). 0 when no quota is set.
unsigned CgroupCpuQuotaCores(const std::filesystem::path& cgroupRoot, std::string_view procCgroup);

}  // namespace ulmo
