// Video benchmarks.
//   bench_video synthetic             per-frame latency (median, p99) and CPU time from a BGRA surface
//                                     to the finished type-5 packet, still and full-motion scenes
//   bench_video side-by-side [s] [WxH] on $DISPLAY (full motion drawn by a helper process): this
//                                     project's grab->packet path against ffmpeg's x11grab with libx264
//                                     ultrafast/zerolatency/baseline at the same bit rate; both count
//                                     real frames only, and give fps, CPU per frame and p50/p99 from
//                                     grab to packet
//   bench_video combined [s]          three 1920x1080 captures at 60/s into the combined picture:
//                                     fps, tick gaps p50/p99, CPU per frame
//   bench_video sessions [n] [kind]   memory after n sessions of one kind (single or combined): resident
//                                     size by kind of page, the heap's use and free pages, its arenas,
//                                     threads and shared segments left
//   bench_video threads [WxH]         p99 per slice-thread count (what the encoder's table is from)
//   bench_video animate [WxH]         the helper: draws moving pictures onto the root window
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AnimatorReady.h"
#include "BenchHost.h"
#include "FfmpegGrab.h"
#include "MemoryLook.h"
#include "foundation/runtime/UsableCores.h"
#include "ShmGrab.h"
#include "desk_protocol/CaptureFrameRecord.h"
#include "foundation/log/LogRouter.h"
#include "foundation/runtime/FreedMemory.h"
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
  explicit Module(std::int32_t encodeType = 2, int sliceThreads = 0) {
    VideoSessionFactory factory = [sliceThreads](const VideoSessionSettings& s, VideoOutputCallback out) {
      VideoSessionSettings settings = s;
      settings.sliceThreads = sliceThreads;
      return CreateAvCodecCompressionSession(settings, std::move(out));
    };
    module = std::make_unique<EncoderModule>(host, factory, OsVersion{6, 1, 0});
    module->SetEncryptKey(0x1122334455667788ull);
    std::uint8_t create[8] = {};
    wire_put(create, 3001);
    wire_put(create + 4, encodeType);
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
  void Submit(Surface* s, int slot = 0) {
    CaptureFrameRecord r;
    r.encodeHandle = kHandle;
    r.encodeSlot = slot;
    s->Retain();
    r.surface = s;
    r.width = s->Width();
    r.height = s->Height();
    const auto bytes = r.Encode();
    module->ProcessCaptureModuleMessage(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
};

int Synthetic() {
  std::fprintf(g_out, "# Surface -> finished type-5 packet, %d Mbit/s, frames paced at 60/s, %u cores\n",
              static_cast<int>(kBitRateMbps), UsableCores());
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

Size2 ParseSize(const char* text, Size2 fallback = {}) {
  Size2 size = fallback;
  if (text && std::sscanf(text, "%dx%d", &size.w, &size.h) != 2) size = fallback;
  return size;
}

// Draws full motion until killed; once the first moving frame is on the screen it writes a byte to
// readyFd (when one is given), so a measurement starts on moving content, not on the still screen
// of the frames being painted.
int Animate(Size2 size, int readyFd = -1) {
  const int W = size.w, H = size.h;
  constexpr int kDistinct = 30;
  ShmGrab shm(W, H);
  if (!shm.Ok()) return 1;
  std::vector<std::vector<std::uint8_t>> frames(kDistinct, std::vector<std::uint8_t>(std::size_t(W) * H * 4));
  for (int i = 0; i < kDistinct; ++i) PaintMotion(frames[i].data(), W, H, std::size_t(W) * 4, i);
  xcb_connection_t* c = shm.Connection();
  const xcb_gcontext_t gc = xcb_generate_id(c);
  // Over every window too: a program's windows on the display must not leave still regions.
  const std::uint32_t overWindows = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
  xcb_create_gc(c, gc, shm.Root(), XCB_GC_SUBWINDOW_MODE, &overWindows);
  auto due = Clock::now();
  for (int i = 0;; ++i) {
    std::memcpy(shm.Base(), frames[static_cast<std::size_t>(i % kDistinct)].data(), frames[0].size());
    xcb_shm_put_image(c, shm.Root(), gc, static_cast<std::uint16_t>(W), static_cast<std::uint16_t>(H), 0, 0,
                      static_cast<std::uint16_t>(W), static_cast<std::uint16_t>(H), 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP,
                      0, shm.Segment(), 0);
    xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::free(sync);  // the server has drawn before the segment is written again
    if (i == 1 && readyFd >= 0) {
      const char ready = 1;
      if (write(readyFd, &ready, 1) != 1) return 1;
      close(readyFd);
      readyFd = -1;
    }
    due += kFrameInterval;
    std::this_thread::sleep_until(due);
  }
}

pid_t StartAnimator(Size2 size) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t animator = fork();
  if (animator == 0) {
    close(ready[0]);
    _exit(Animate(size, ready[1]));
  }
  close(ready[1]);
  WaitForAnimator(ready[0]);
  return animator;
}

void StopAnimator(pid_t animator) {
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
}

Result OurPath(int seconds, Size2 size, int sliceThreads = 0) {
  const int W = size.w, H = size.h;
  Result r;
  ShmGrab grab(W, H);
  if (!grab.Ok()) return r;
  ShmSurface surface(W, H, grab.Base());
  Module m(2, sliceThreads);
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
  r.cpuMsPerFrame = r.frames ? cpu * 1e3 / static_cast<double>(r.frames) : 0;
  r.p50 = Percentile(latency, 0.5);
  r.p99 = Percentile(latency, 0.99);
  r.mbps = static_cast<double>(m.host.Bytes()) * 8 / wall / 1e6;
  m.module->StopAllEncoders();
  return r;
}

void PrintHeader() {
  std::fprintf(g_out, "%-36s %7s %7s %13s %8s %8s %8s\n", "path", "frames", "fps", "CPU ms/frame", "p50 ms", "p99 ms",
               "Mbit/s");
}

void PrintRow(const char* name, const Result& r, const std::string& extra = "") {
  std::fprintf(g_out, "%-36s %7zu %7.1f %13.2f %8.2f %8.2f %8.1f %s\n", name, r.frames, r.fps, r.cpuMsPerFrame, r.p50,
               r.p99, r.mbps, extra.c_str());
}

// Where each figure stands against what it is meant to reach.
void PrintTargets(Size2 size, const Result& ours, const Result& theirs) {
  const unsigned cores = UsableCores();
  const double ratio = theirs.cpuMsPerFrame > 0 ? ours.cpuMsPerFrame / theirs.cpuMsPerFrame : 0;
  std::fprintf(g_out, "CPU per frame ULMO / ffmpeg: %.2f   fps ULMO %.1f / ffmpeg %.1f   p99 ULMO %.2f / ffmpeg %.2f ms\n",
               ratio, ours.fps, theirs.fps, ours.p99, theirs.p99);
  if (size.w != 1920 || size.h != 1080) return;
  std::fprintf(g_out, "target  CPU per frame ratio <= 0.70: %.2f %s\n", ratio, ratio <= 0.70 ? "met" : "NOT MET");
  if (cores >= 8)
    std::fprintf(g_out, "target  p99 <= 8 ms on 8 cores: %.2f %s\n", ours.p99, ours.p99 <= 8 ? "met" : "NOT MET");
  else if (cores >= 4)
    std::fprintf(g_out, "target  p99 <= 12 ms on 4 cores: %.2f %s\n", ours.p99, ours.p99 <= 12 ? "met" : "NOT MET");
  else
    std::fprintf(g_out, "target  on 2 cores 60 fps, no drops, p99 <= 20 ms: %.1f fps, %llu dropped, p99 %.2f %s\n",
                 ours.fps, static_cast<unsigned long long>(ours.dropped), ours.p99,
                 ours.fps >= 59.5 && ours.dropped == 0 && ours.p99 <= 20 ? "met" : "NOT MET");
}

int SideBySide(int seconds, Size2 size) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "side-by-side needs DISPLAY (run bench/video/run_video_bench.sh)\n");
    return 1;
  }
  const pid_t animator = StartAnimator(size);
  const Result ours = OurPath(seconds, size);
  const Result theirs = Ffmpeg(seconds, size, kBitRateMbps);
  StopAnimator(animator);
  std::fprintf(g_out, "# %dx%d full motion on Xvfb, 60 frames/s asked, %d Mbit/s, %u usable cores, %d s each\n", size.w,
               size.h, static_cast<int>(kBitRateMbps), UsableCores(), seconds);
  PrintHeader();
  PrintRow("ULMO grab->type-5 packet", ours,
           "(" + std::to_string(ours.dropped) + " dropped before encoding)");
  PrintRow("ffmpeg x11grab libx264 ultrafast", theirs, "(real frames only)");
  PrintTargets(size, ours, theirs);
  return 0;
}

// A capture's pool of shared segments, as the capture engine keeps them: a segment goes back to the
// pool when the encoder lets go of the frame in it.
class PooledGrab {
 public:
  PooledGrab(int w, int h) {
    for (int i = 0; i < 3; ++i) {
      auto grab = std::make_unique<ShmGrab>(w, h);
      if (!grab->Ok()) return;
      m_surfaces.push_back(std::make_unique<PooledSurface>(w, h, std::move(grab)));
    }
  }
  // A grabbed frame holding one reference, or none while every segment is lent.
  Surface* Grab() {
    for (auto& s : m_surfaces) {
      if (s->lent.exchange(true)) continue;
      s->Arm();
      s->grab->Grab();
      return s.get();
    }
    return nullptr;
  }

 private:
  struct PooledSurface final : Surface {
    PooledSurface(int w, int h, std::unique_ptr<ShmGrab> g)
        : Surface(w, h, static_cast<std::size_t>(w) * 4, g->Base()), grab(std::move(g)) {}
    void Arm() { ResetReferences(); }
    void OnLastRelease() override { lent = false; }
    std::unique_ptr<ShmGrab> grab;
    std::atomic<bool> lent{false};
  };
  std::vector<std::unique_ptr<PooledSurface>> m_surfaces;
};

struct CombinedResult {
  std::size_t ticks = 0;
  std::uint64_t dropped = 0;
  double fps = 0, gapP50 = 0, gapP99 = 0, cpuMsPerFrame = 0;
};

// Three virtual displays of 1920x1080, each captured at 60 frames a second on its own thread, into
// the combined picture that a 33 ms tick encodes.
CombinedResult Combined(int seconds) {
  CombinedResult r;
  Module m(3);
  std::atomic<bool> run{true};
  std::vector<std::thread> captures;
  // The pools outlive the encoder, which may hold a frame of each until it stops.
  std::vector<std::unique_ptr<PooledGrab>> pools;
  for (int slot = 0; slot < 3; ++slot) pools.push_back(std::make_unique<PooledGrab>(1920, 1080));
  const double cpu0 = CpuSeconds();
  for (int slot = 0; slot < 3; ++slot) {
    captures.emplace_back([&, slot] {
      PooledGrab& pool = *pools[static_cast<std::size_t>(slot)];
      auto due = Clock::now();
      while (run) {
        std::this_thread::sleep_until(due);
        due += kFrameInterval;
        if (due < Clock::now()) due = Clock::now();
        if (Surface* s = pool.Grab()) {
          m.Submit(s, slot);
          s->Release();
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  run = false;
  for (auto& t : captures) t.join();
  const double cpu = CpuSeconds() - cpu0;
  r.ticks = m.host.Packets();
  if (auto encoder = m.module->EncoderForTesting(kHandle)) r.dropped = encoder->DroppedFrames();
  std::vector<double> gaps;
  for (std::size_t i = 2; i < r.ticks; ++i)  // from the second packet: the first waits for the session
    gaps.push_back(std::chrono::duration<double, std::milli>(m.host.WaitFor(i + 1) - m.host.WaitFor(i)).count());
  m.module->StopAllEncoders();
  // Over the packets' own span: the first waits for the session to be made.
  double span = 0;
  for (double g : gaps) span += g;
  r.fps = gaps.empty() ? 0 : static_cast<double>(gaps.size()) * 1e3 / span;
  r.gapP50 = Percentile(gaps, 0.5);
  r.gapP99 = Percentile(gaps, 0.99);
  r.cpuMsPerFrame = r.ticks ? cpu * 1e3 / static_cast<double>(r.ticks) : 0;
  return r;
}

int CombinedMode(int seconds) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "combined needs DISPLAY (run bench/video/run_video_bench.sh)\n");
    return 1;
  }
  const pid_t animator = StartAnimator({});
  const CombinedResult r = Combined(seconds);
  StopAnimator(animator);
  std::fprintf(g_out, "# combined picture 3872x2160, three 1920x1080 captures at 60/s, 33 ms tick, %u usable cores, %d s\n",
               UsableCores(), seconds);
  std::fprintf(g_out, "%7s %7s %12s %12s %13s %8s\n", "ticks", "fps", "gap p50 ms", "gap p99 ms", "CPU ms/frame",
               "dropped");
  std::fprintf(g_out, "%7zu %7.1f %12.2f %12.2f %13.2f %8llu\n", r.ticks, r.fps, r.gapP50, r.gapP99, r.cpuMsPerFrame,
               static_cast<unsigned long long>(r.dropped));
  std::fprintf(g_out, "target  30.0 fps, gap p99 <= 40 ms: %.1f fps, %.2f ms %s\n", r.fps, r.gapP99,
               r.fps >= 29.7 && r.gapP99 <= 40 ? "met" : "NOT MET");
  return 0;
}

// Sessions of one kind opened, fed and stopped again and again, as headsets come and go: where the
// process's memory sits after them against before the first, and the threads and shared segments
// a finished session left.
int Sessions(int count, const std::string& kind) {
  const bool combined = kind == "combined";
  if (!combined && kind != "single") {
    std::fprintf(stderr, "sessions [n] [single|combined]\n");
    return 1;
  }
  std::vector<SurfaceRef> pictures;
  for (int i = 0; i < 4; ++i) {
    pictures.push_back(SurfaceRef::Adopt(HeapSurface::Make(1920, 1080)));
    PaintMotion(pictures.back()->MutableBaseAddress(), 1920, 1080, pictures.back()->BytesPerRow(), i);
  }
  const std::vector<std::string> idleThreads = ThreadNames();
  const MemoryLook idle = LookAtMemory();
  std::fprintf(g_out, "# memory over %d %s sessions (%s), %u usable cores\n", count, kind.c_str(),
               combined ? "three 1920x1080 captures into the combined picture, 1 s each" : "1920x1080, 0.5 s each",
               UsableCores());
  PrintMemoryHeader(g_out);
  PrintMemoryRow(g_out, "idle", idle, idle.rssMb);
  double half = 0;
  MemoryLook last = idle;
  for (int i = 1; i <= count; ++i) {
    {
      Module m(combined ? 3 : 2);
      for (int f = 0; f < 30; ++f) {
        for (int slot = 0; slot < (combined ? 3 : 1); ++slot)
          m.Submit(pictures[static_cast<std::size_t>(f % 4)].get(), slot);
        std::this_thread::sleep_for(combined ? std::chrono::milliseconds(34) : std::chrono::milliseconds(17));
      }
      m.module->StopAllEncoders();
    }
    last = LookAtMemory();
    // Growth is counted over the second half: the first sessions fill the allocator's and the
    // thread library's bounded caches, which later sessions reuse.
    if (i == count / 2) half = last.rssMb;
    if (i == 1 || i % 5 == 0 || i == count) PrintMemoryRow(g_out, std::to_string(i), last, idle.rssMb);
  }
  std::vector<std::string> left = ThreadNames();
  for (const auto& name : idleThreads)
    if (auto it = std::find(left.begin(), left.end(), name); it != left.end()) left.erase(it);
  std::string names;
  for (const auto& name : left) names += " " + name;
  std::fprintf(g_out, "threads beyond idle after the last session: %zu%s\n", left.size(), names.c_str());
  const double perSession = count > 1 ? (last.rssMb - half) / (count - count / 2) : 0;
  const double times = last.rssMb / idle.rssMb;
  std::fprintf(g_out, "target  <= 1.3x idle after %d sessions, no growth per session: %.2fx, %+.2f MB per session %s\n",
               count, times, perSession, times <= 1.3 && perSession < 0.5 ? "met" : "NOT MET");
  return 0;
}

// p99 from grab to packet per slice-thread count: the measurement behind the encoder's table.
int Threads(int seconds, Size2 size) {
  if (!std::getenv("DISPLAY")) return 1;
  const pid_t animator = StartAnimator(size);
  std::fprintf(g_out, "# %dx%d, %u usable cores (table chooses %d)\n", size.w, size.h, UsableCores(),
               SliceThreadsFor(size.w, size.h, UsableCores()));
  std::fprintf(g_out, "%8s %7s %13s %8s %8s %8s\n", "threads", "fps", "CPU ms/frame", "p50 ms", "p99 ms", "dropped");
  for (int threads : {1, 2, 3, 4, 6, 8, 12}) {
    if (threads > static_cast<int>(UsableCores()) * 3 / 2 + 1) break;
    const Result r = OurPath(seconds, size, threads);
    std::fprintf(g_out, "%8d %7.1f %13.2f %8.2f %8.2f %8llu\n", threads, r.fps, r.cpuMsPerFrame, r.p50, r.p99,
                 static_cast<unsigned long long>(r.dropped));
  }
  StopAnimator(animator);
  return 0;
}

}  // namespace
}  // namespace ulmo::bench

int main(int argc, char** argv) {
  // As the program does at start, so the bench's heap behaves as the program's.
  ulmo::KeepFreedMemoryBounded();
  const std::string mode = argc > 1 ? argv[1] : "synthetic";
  ulmo::bench::g_out = fdopen(dup(1), "w");
  setvbuf(ulmo::bench::g_out, nullptr, _IOLBF, 0);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const char* size = argc > 3 ? argv[3] : nullptr;
  if (mode == "animate")
    return ulmo::bench::Animate(ulmo::bench::ParseSize(argc > 2 ? argv[2] : nullptr), argc > 3 ? std::atoi(argv[3]) : -1);
  if (mode == "side-by-side") return ulmo::bench::SideBySide(seconds, ulmo::bench::ParseSize(size));
  if (mode == "combined") return ulmo::bench::CombinedMode(seconds);
  if (mode == "sessions") return ulmo::bench::Sessions(argc > 2 ? std::atoi(argv[2]) : 20, size ? size : "single");
  if (mode == "threads") return ulmo::bench::Threads(seconds, ulmo::bench::ParseSize(size));
  return ulmo::bench::Synthetic();
}
