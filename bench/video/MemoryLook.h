/*
 * Takes a snapshot of where the process's memory sits, for benchmark tables. LookAtMemory reads
 * /proc/self/status and /proc/self/maps and, under glibc, mallinfo2 and malloc_info.
 * PrintMemoryHeader and PrintMemoryRow lay out the same fields in matching columns, with RSS also
 * shown as a multiple of an idle figure. ThreadNames lists thread names so that two calls can be
 * compared.
 */
#pragma once

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ulmo::bench {

// Where the process's memory sits: resident pages by kind, what the heap holds in use and what it
// keeps free, how many arenas it runs, and the threads and shared segments still there.
struct MemoryLook {
  double rssMb = 0, anonMb = 0, shmemMb = 0;
  double heapInUseMb = 0, heapFreeMb = 0, mmappedMb = 0;
  int arenas = 0, threads = 0, sysvSegments = 0;
};

// Status values are in kB, so dividing by 1e3 gives MB: "VmRSS:  204800 kB" gives 204.8. A missing
// key gives 0. The key carries its colon so that it matches only the whole field name.
inline double StatusMegabytes(const std::string& status, const char* key) {
  const auto at = status.find(key);
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + std::string(key).size(), nullptr) / 1e3;
}

inline int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::string ReadAll(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline MemoryLook LookAtMemory() {
  MemoryLook m;
  const std::string status = ReadAll("/proc/self/status");
  m.rssMb = StatusMegabytes(status, "VmRSS:");
  m.anonMb = StatusMegabytes(status, "RssAnon:");
  m.shmemMb = StatusMegabytes(status, "RssShmem:");
  // Threads is a count, not kB; multiplying back and rounding undoes the division: 12 becomes
  // 0.012 and then 12 again.
  m.threads = static_cast<int>(StatusMegabytes(status, "Threads:") * 1e3 + 0.5);
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  // Blocks handed out from the arenas plus mmapped blocks, which are also in use.
  m.heapInUseMb = static_cast<double>(info.uordblks + info.hblkhd) / 1e6;
  m.heapFreeMb = static_cast<double>(info.fordblks) / 1e6;
  m.mmappedMb = static_cast<double>(info.hblkhd) / 1e6;
  char* xml = nullptr;
  std::size_t size = 0;
  if (FILE* f = open_memstream(&xml, &size)) {
    malloc_info(0, f);
    std::fclose(f);
    // malloc_info writes one heap element per arena.
    m.arenas = CountOccurrences(std::string(xml, size), "<heap nr=");
    std::free(xml);
  }
#endif
  // SysV shared memory attachments appear in maps under a /SYSV path.
  m.sysvSegments = CountOccurrences(ReadAll("/proc/self/maps"), "/SYSV");
  return m;
}

inline void PrintMemoryHeader(FILE* out) {
  std::fprintf(out, "%-10s %8s %7s %8s %8s %11s %11s %10s %7s %8s %5s\n", "after", "RSS MB", "x idle", "anon MB",
               "shmem MB", "heap use MB", "heap free MB", "mmapped MB", "arenas", "threads", "SysV");
}

inline void PrintMemoryRow(FILE* out, const std::string& label, const MemoryLook& m, double idleMb) {
  std::fprintf(out, "%-10s %8.1f %7.2f %8.1f %8.1f %11.1f %11.1f %10.1f %7d %8d %5d\n", label.c_str(), m.rssMb,
               m.rssMb / idleMb, m.anonMb, m.shmemMb, m.heapInUseMb, m.heapFreeMb, m.mmappedMb, m.arenas, m.threads,
               m.sysvSegments);
}

// The names of the process's threads, for telling which ones a finished session left behind.
inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  // With the error_code form, an unreadable /proc/self/task gives an empty list instead of
  // throwing.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // getline drops the trailing newline of comm.
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace ulmo::bench
