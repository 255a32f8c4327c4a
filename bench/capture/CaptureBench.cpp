// Cost of one MIT-SHM grab at two sizes, and how many frames a second one capture delivers to a
// consumer that does nothing (the screen kept changing by a drawing thread). Needs an X display:
// run inside scripts/test-env.sh.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/runtime/ConcurrentPool.h"
#include "platform/capture/linux/X11CaptureSystem.h"
#include "platform/capture/linux/X11FrameGrabber.h"
#include "platform/display/linux/X11Displays.h"
#include "streaming/capture/DesktopCapture.h"

namespace {

using namespace ulmo;

void BM_Grab(benchmark::State& state) {
  X11FrameGrabber grabber;
  if (!grabber.IsReady()) {
    state.SkipWithError("no X display");
    return;
  }
  const DisplayRect region{0, 0, static_cast<double>(state.range(0)), static_cast<double>(state.range(1))};
  if (!grabber.SetRegion(region, nullptr)) {
    state.SkipWithError("region refused");
    return;
  }
  for (auto _ : state) {
    SurfaceRef frame = grabber.Grab(false);
    benchmark::DoNotOptimize(frame.get());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1) * 4);
}
BENCHMARK(BM_Grab)->Args({1920, 1080})->Args({3840, 1080})->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps changing one pixel of the region so every frame interval has something to grab.
class Scribbler {
 public:
  Scribbler() : m_thread([this] { Run(); }) {}
  ~Scribbler() {
    m_stop = true;
    m_thread.join();
  }

 private:
  void Run() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, root, 0, nullptr);
    for (std::uint32_t i = 0; !m_stop; ++i) {
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &i);
      xcb_rectangle_t r{10, 10, 4, 4};
      xcb_poly_fill_rectangle(c, root, gc, 1, &r);
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    xcb_disconnect(c);
  }
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Frames a second of one 1920x1080 capture at the requested rate (1000: as fast as it goes).
void BM_CaptureFramesPerSecond(benchmark::State& state) {
  X11Displays displays;
  if (!displays.IsConnected() || displays.ActiveDisplays().empty()) {
    state.SkipWithError("no X display");
    return;
  }
  X11CaptureSystem system(displays);
  ConcurrentPool tasks("capturebench", 1);
  std::atomic<std::uint64_t> frames{0};
  Scribbler scribbler;
  for (auto _ : state) {
    auto capture = DesktopCapture::Make(DesktopCapture::Environment{system, displays, SystemClock::Instance(), tasks},
                                        displays.MainDisplayID(), static_cast<std::int32_t>(state.range(0)), false,
                                        nullptr);
    capture->m_onFrameArrivedCallback = [&](DesktopCapture&, Surface*, std::uint64_t) { frames.fetch_add(1); };
    capture->m_encodeHandle = 1;
    capture->StartCapture();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    capture->StopCapture();
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureFramesPerSecond)->Arg(60)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
