/*
 * Runs ffmpeg as a child that grabs the display and writes a framecrc listing to a pipe, then
 * reads that listing a line at a time. Each packet's pts, in wall-clock microseconds, is
 * subtracted from the realtime clock when its line arrives, giving latency in ms. After end of
 * file it reaps the child with wait4 for ffmpeg's own CPU time and fills Result from the packets'
 * span. Under two packets only frames is set.
 */
#include "FfmpegGrab.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ulmo::bench {

namespace {

// The realtime clock rather than steady_clock, since the listing's pts are on the wall clock.
std::int64_t RealtimeMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

}  // namespace

// ffmpeg with the grab's own timestamps (wall-clock microseconds) carried to a per-packet listing
// on a pipe: each packet's latency is when its line arrives minus when its frame was grabbed. Frames
// pass through as grabbed (no duplicates for late grabs), so only real frames are counted.
Result Ffmpeg(int seconds, Size2 size, std::int64_t mbps) {
  Result r;
  const std::string display = std::string(std::getenv("DISPLAY")) + "+0,0";
  const std::string rate = std::to_string(mbps) + "M";
  // Ceiling 1.2 times the rate, for both maxrate and bufsize: 30 gives "36M".
  const std::string cap = std::to_string(mbps * 12 / 10) + "M";
  const std::string duration = std::to_string(seconds);
  const std::string videoSize = std::to_string(size.w) + "x" + std::to_string(size.h);
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab",
                                   "-framerate", "60", "-video_size", videoSize, "-t", duration, "-i", display,
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune",
                                   "zerolatency", "-profile:v", "baseline", "-b:v", rate, "-maxrate", cap, "-bufsize",
                                   cap, "-fps_mode", "passthrough", "-copyts", "-enc_time_base", "-1",
                                   "-flush_packets", "1", "-f", "framecrc", "-"};
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return r;
  const pid_t pid = fork();
  // In the child, stdout becomes the pipe's write end. If exec fails it exits with 127, the parent
  // reads end of file at once, and frames stays 0.
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  // The parent must drop its write end, or fgets would never see end of file after ffmpeg exits.
  close(pipeFds[1]);
  FILE* listing = fdopen(pipeFds[0], "r");
  std::vector<double> latency;
  std::int64_t first = 0, last = 0;
  std::uint64_t bytes = 0;
  char line[512];
  while (listing && std::fgets(line, sizeof line, listing)) {
    // Taken before parsing, so the parse is not counted in the latency.
    const std::int64_t now = RealtimeMicros();
    if (line[0] == '#') continue;
    long long pts = 0, dts = 0, dur = 0, packetSize = 0;
    int stream = 0;
    // Columns are stream, dts, pts, duration, size; dts comes before pts. Lines that do not parse
    // are skipped.
    if (std::sscanf(line, "%d, %lld, %lld, %lld, %lld", &stream, &dts, &pts, &dur, &packetSize) != 5) continue;
    // 0 marks "not yet seen"; a wall-clock pts is never 0.
    if (first == 0) first = pts;
    last = pts;
    bytes += static_cast<std::uint64_t>(packetSize);
    latency.push_back(static_cast<double>(now - pts) / 1e3);
  }
  if (listing) std::fclose(listing);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // User plus system time of the reaped child only, not of this process.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  r.frames = latency.size();
  if (r.frames < 2) return r;
  // One frame interval is added, since n packets cover n intervals: 600 packets with pts 9.9833 s
  // apart give 10.0 s and 60 fps.
  const double span = static_cast<double>(last - first) / 1e6 + 1.0 / 60;
  r.fps = static_cast<double>(r.frames) / span;
  r.cpuMsPerFrame = cpu * 1e3 / static_cast<double>(r.frames);
  r.p50 = Percentile(latency, 0.5);
  r.p99 = Percentile(latency, 0.99);
  r.mbps = static_cast<double>(bytes) * 8 / span / 1e6;
  return r;
}

}  // namespace ulmo::bench
