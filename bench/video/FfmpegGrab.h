#pragma once

// ffmpeg's own screen grab and H.264 encoder, run on $DISPLAY as the yardstick our figures stand
// beside: x11grab with libx264 ultrafast/zerolatency/baseline at a given bit rate, real frames only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ulmo::bench {

struct Size2 {
  int w = 1920, h = 1080;
};

struct Result {
  double fps = 0, cpuMsPerFrame = 0, p50 = 0, p99 = 0, mbps = 0;
  std::size_t frames = 0;
  std::uint64_t dropped = 0;
};

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Grabs the region from the top left corner of $DISPLAY at 60 frames a second for the given seconds;
// fps over the packets' own span, the process's CPU per frame, grab-to-packet p50/p99.
Result Ffmpeg(int seconds, Size2 size, std::int64_t mbps);

}  // namespace ulmo::bench
