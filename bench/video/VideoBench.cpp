// Video benchmarks.
//   bench_video synthetic           per-frame latency (median, p99) and CPU time from a BGRA surface
//                                   to the finished type-5 packet, still and full-motion scenes
//   bench_video side-by-side [s]    on $DISPLAY (1920x1080 of full motion drawn by a helper process):
//                                   this project's grab->packet path against ffmpeg's x11grab with
//                                   libx264 ultrafast/zerolatency/baseline at the same bit rate
//   bench_video animate             the helper: draws moving pictures onto the root window
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "ShmGrab.h"
#include "desk_protocol/CaptureFrameRecord.h"
#include "foundation/log/LogRouter.h"
#include "platform/video/linux/AvCodecCompressionSession.h"
#include "streaming/encoder/EncoderModule.h"

namespace ulmo::bench {
namespace {

constexpr std::int64_t kBitRateMbps = 30;
// Results go here; standard output takes the encoder module's console lines and is silenced.
FILE* g_out = stdout;
constexpr std::uint64_t kHandle = 10000;  // the first encoder before any connect
const std::chrono::nanoseconds kFrameInterval{16'666'667};

void PaintMotion(std::uint8_t* px, int w, int h, std::size_t stride, int frame) {
  std::uint32_t seed = 0x9e3779b9u * static_cast<std::uint32_t>(frame + 1);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = px + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>(seed >> 30) - 2;
      const int t = frame * 4;
      row[4 * x + 0] = static_cast<std::uint8_t>(((x + t) & 255) / 2 + 64 + grain);
      row[4 * x + 1] = static_cast<std::uint8_t>(((y + t) & 255) / 2 + 64 + grain);
      row[4 * x + 2] = static_cast<std::uint8_t>(((x + y - t) & 255) / 2 + 64 + grain);
      row[4 * x + 3] = 255;
    }
  }
}

// A desktop: flat wallpaper, a window of text lines, a pointer that moves a little each frame.
void PaintStill(std::uint8_t* px, int w, int h, std::size_t stride, int frame) {
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(px + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      std::uint32_t c = 0xff3a6ea5;
      if (x > w / 8 && x < w * 5 / 8 && y > h / 8 && y < h * 3 / 4) {
        c = 0xfff0f0f0;
        if ((y / 6) % 3 == 0 && ((x * 7 + y) / 5) % 4 != 0) c = 0xff202020;
      }
      const int cx = 200 + frame % 50, cy = 200;
      if (x >= cx && x < cx + 12 && y >= cy && y < cy + 18) c = 0xffffffff;
      row[x] = c;
    }
  }
}

struct Module {
  BenchHost host;
  std::unique_ptr<EncoderModule> module;
  Module() {
    module = std::make_unique<EncoderModule>(host, CreateAvCodecCompressionSession, OsVersion{6, 1, 0});
    module->SetEncryptKey(0x1122334455667788ull);
    std::uint8_t create[8] = {};
    wire_put(create, 3001);
    wire_put(create + 4, 2);
    module->ProcessClientMessage(create, 8);
    std::uint8_t rate[8] = {};
    wire_put(rate, 2007);
    wire_put(rate + 4, static_cast<std::int32_t>(kBitRateMbps));
    module->ProcessClientMessage(rate, 8);
  }
  static void wire_put(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }
  // Hands one frame over as the capture module does and returns once its packet is finished.
  Clock::time_point Encode(Surface* s, std::size_t& sent) {
    Submit(s);
    return host.WaitFor(++sent);
  }
  void Submit(Surface* s) {
    CaptureFrameRecord r;
    r.encodeHandle = kHandle;
    s->Retain();
    r.surface = s;
    r.width = s->Width();
    r.height = s->Height();
    const auto bytes = r.Encode();
    module->ProcessCaptureModuleMessage(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
};

struct Result {
  double fps = 0, cpuMsPerFrame = 0, p50 = 0, p99 = 0, mbps = 0;
  std::size_t frames = 0;
  std::uint64_t dropped = 0;
};

int Synthetic() {
  std::fprintf(g_out, "# Surface -> finished type-5 packet, %d Mbit/s, frames paced at 60/s, %u cores\n",
              static_cast<int>(kBitRateMbps), std::thread::hardware_concurrency());
  std::fprintf(g_out, "%-10s %-7s %7s %9s %9s %12s %9s\n", "size", "scene", "frames", "p50 ms", "p99 ms", "CPU ms/frame",
              "Mbit/s");
  struct Size {
    int w, h, frames;
  };
  for (const Size size : {Size{1920, 1080, 240}, Size{3840, 1080, 180}, Size{3872, 2160, 120}}) {
    for (const bool motion : {false, true}) {
      constexpr int kDistinct = 8;  // painted ahead, so painting is not measured
      std::vector<SurfaceRef> pictures;
      for (int i = 0; i < kDistinct; ++i) {
        pictures.push_back(SurfaceRef::Adopt(HeapSurface::Make(size.w, size.h)));
        auto* s = pictures.back().get();
        (motion ? PaintMotion : PaintStill)(s->MutableBaseAddress(), size.w, size.h, s->BytesPerRow(), i);
      }
      Module m;
      std::size_t sent = 0;
      m.Encode(pictures[0].get(), sent);  // the session is made at the first frame: not measured
      std::vector<double> latency;
      const double cpu0 = CpuSeconds();
      const auto wall0 = Clock::now();
      auto due = wall0;
      for (int i = 1; i <= size.frames; ++i) {
        std::this_thread::sleep_until(due);
        due += kFrameInterval;
        const auto start = Clock::now();
        const auto done = m.Encode(pictures[static_cast<std::size_t>(i % kDistinct)].get(), sent);
        latency.push_back(std::chrono::duration<double, std::milli>(done - start).count());
      }
      const double cpu = CpuSeconds() - cpu0;
      const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
      std::fprintf(g_out, "%4dx%-5d %-7s %7d %9.2f %9.2f %12.2f %9.1f\n", size.w, size.h, motion ? "motion" : "still",
                  size.frames, Percentile(latency, 0.5), Percentile(latency, 0.99), cpu * 1e3 / size.frames,
                  static_cast<double>(m.host.Bytes()) * 8 / wall / 1e6);
      m.module->StopAllEncoders();
    }
  }
  return 0;
}

int Animate() {
  constexpr int W = 1920, H = 1080, kDistinct = 30;
  ShmGrab shm(W, H);
  if (!shm.Ok()) return 1;
  std::vector<std::vector<std::uint8_t>> frames(kDistinct, std::vector<std::uint8_t>(std::size_t{W} * H * 4));
  for (int i = 0; i < kDistinct; ++i) PaintMotion(frames[i].data(), W, H, W * 4, i);
  xcb_connection_t* c = shm.Connection();
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, shm.Root(), 0, nullptr);
  auto due = Clock::now();
  for (int i = 0;; ++i) {
    std::memcpy(shm.Base(), frames[static_cast<std::size_t>(i % kDistinct)].data(), frames[0].size());
    xcb_shm_put_image(c, shm.Root(), gc, W, H, 0, 0, W, H, 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shm.Segment(), 0);
    xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::free(sync);  // the server has drawn before the segment is written again
    due += kFrameInterval;
    std::this_thread::sleep_until(due);
  }
}

Result OurPath(int seconds) {
  constexpr int W = 1920, H = 1080;
  Result r;
  ShmGrab grab(W, H);
  if (!grab.Ok()) return r;
  ShmSurface surface(W, H, grab.Base());
  Module m;
  std::size_t sent = 0;
  grab.Grab();
  m.Encode(&surface, sent);
  // As the capture engine does: the next grab does not wait for the last packet; a frame the
  // encoder has no room for is dropped before encoding and has no packet.
  auto encoder = m.module->EncoderForTesting(kHandle);
  std::vector<Clock::time_point> starts;
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  const auto end = wall0 + std::chrono::seconds(seconds);
  auto due = wall0;
  while (Clock::now() < end) {
    std::this_thread::sleep_until(due);
    due += kFrameInterval;
    if (due < Clock::now()) due = Clock::now();  // late: no catching up with a burst
    const auto start = Clock::now();
    if (!grab.Grab()) break;
    const std::uint64_t dropped = encoder->DroppedFrames();
    surface.Rearm();
    m.Submit(&surface);
    if (encoder->DroppedFrames() == dropped) starts.push_back(start);
  }
  std::vector<double> latency;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto done = m.host.WaitFor(sent + i + 1);
    latency.push_back(std::chrono::duration<double, std::milli>(done - starts[i]).count());
  }
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  r.dropped = encoder->DroppedFrames();
  r.frames = latency.size();
  r.fps = static_cast<double>(r.frames) / wall;
  r.cpuMsPerFrame = cpu * 1e3 / static_cast<double>(r.frames);
  r.p50 = Percentile(latency, 0.5);
  r.p99 = Percentile(latency, 0.99);
  r.mbps = static_cast<double>(m.host.Bytes()) * 8 / wall / 1e6;
  m.module->StopAllEncoders();
  return r;
}

Result Ffmpeg(int seconds) {
  Result r;
  char progress[] = "/tmp/ulmo-bench-ffmpeg-XXXXXX";
  const int fd = mkstemp(progress);
  if (fd >= 0) close(fd);
  const std::string display = std::string(std::getenv("DISPLAY")) + "+0,0";
  const std::string rate = std::to_string(kBitRateMbps) + "M";
  const std::string cap = std::to_string(kBitRateMbps * 12 / 10) + "M";
  const std::string duration = std::to_string(seconds);
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab",
                                   "-framerate", "60", "-video_size", "1920x1080", "-i", display, "-t", duration,
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
                                   "baseline", "-b:v", rate, "-maxrate", cap, "-bufsize", cap, "-progress", progress,
                                   "-f", "h264", "-y", "/dev/null"};
  const auto wall0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("ffmpeg", argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  std::ifstream in(progress);
  std::string line;
  double bitrateKbps = 0;
  while (std::getline(in, line)) {
    if (line.rfind("frame=", 0) == 0) r.frames = std::stoul(line.substr(6));
    if (line.rfind("bitrate=", 0) == 0) bitrateKbps = std::atof(line.c_str() + 8);
  }
  std::remove(progress);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  if (r.frames == 0) return r;
  r.fps = static_cast<double>(r.frames) / std::min(wall, static_cast<double>(seconds));
  r.cpuMsPerFrame = cpu * 1e3 / static_cast<double>(r.frames);
  r.mbps = bitrateKbps / 1e3;
  return r;
}

int SideBySide(int seconds) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "side-by-side needs DISPLAY (run bench/video/run_video_bench.sh)\n");
    return 1;
  }
  const pid_t animator = fork();
  if (animator == 0) _exit(Animate());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Result ours = OurPath(seconds);
  const Result theirs = Ffmpeg(seconds);
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
  std::fprintf(g_out, "# 1920x1080 full motion on Xvfb, 60 frames/s asked, %d Mbit/s, %u cores, %d s each\n",
              static_cast<int>(kBitRateMbps), std::thread::hardware_concurrency(), seconds);
  std::fprintf(g_out, "%-34s %7s %7s %13s %8s %8s %8s\n", "path", "frames", "fps", "CPU ms/frame", "p50 ms", "p99 ms",
              "Mbit/s");
  std::fprintf(g_out, "%-34s %7zu %7.1f %13.2f %8.2f %8.2f %8.1f  (%llu dropped before encoding)\n",
              "ULMO grab->type-5 packet", ours.frames, ours.fps, ours.cpuMsPerFrame, ours.p50, ours.p99, ours.mbps,
              static_cast<unsigned long long>(ours.dropped));
  std::fprintf(g_out, "%-34s %7zu %7.1f %13.2f %8s %8s %8.1f\n", "ffmpeg x11grab libx264 ultrafast", theirs.frames, theirs.fps,
              theirs.cpuMsPerFrame, "-", "-", theirs.mbps);
  if (theirs.cpuMsPerFrame > 0)
    std::fprintf(g_out, "CPU per frame, ULMO / ffmpeg: %.2f (target <= 1.0, aim 0.8); ULMO p99 %.2f ms (target <= 8 ms "
                "on 8 cores at 60 fps)\n",
                ours.cpuMsPerFrame / theirs.cpuMsPerFrame, ours.p99);
  return 0;
}

}  // namespace
}  // namespace ulmo::bench

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "synthetic";
  ulmo::bench::g_out = fdopen(dup(1), "w");
  setvbuf(ulmo::bench::g_out, nullptr, _IOLBF, 0);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  if (mode == "animate") return ulmo::bench::Animate();
  if (mode == "side-by-side") return ulmo::bench::SideBySide(argc > 2 ? std::atoi(argv[2]) : 10);
  return ulmo::bench::Synthetic();
}
