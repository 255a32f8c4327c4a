// The whole program as a headset sees it: the shipped ULMO_Hub started as run.sh starts it, on its
// private 1920x1080 display with full motion drawn over it; a headset pairs, logs in and streams the
// main display for a while. The hub's CPU time over the receiving window (from /proc) per frame the
// headset received, and the fps it received, beside ffmpeg's x11grab + libx264 on the same display
// at the same bit rate.
//   bench_stream [seconds]
// Run it through bench/app/run_stream_bench.sh, which also runs it pinned to 4 and 2 cores.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "AnimatorReady.h"
#include "FfmpegGrab.h"
#include "foundation/runtime/UsableCores.h"
#include "tests/e2e/HeadsetSteps.h"
#include "tests/e2e/HubProgram.h"
#include "tests/e2e/PairingWindow.h"
#include "tests/e2e/XDesktop.h"

namespace ulmo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kBitRateMbps = 30;  // as the video bench's side-by-side runs
constexpr std::int32_t kVideoFrame = 5;
constexpr Size2 kMainDisplay{1920, 1080};

// User and system CPU time of a process so far, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the name, which may hold blanks: state is field 3, utime 14, stime 15.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The video bench's helper drawing full motion onto the display's root window.
pid_t StartAnimator(const std::string& display) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    setenv("DISPLAY", display.c_str(), 1);
    const std::string size = std::to_string(kMainDisplay.w) + "x" + std::to_string(kMainDisplay.h);
    const std::string fd = std::to_string(ready[1]);
    execl(ULMO_BENCH_VIDEO, ULMO_BENCH_VIDEO, "animate", size.c_str(), fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  WaitForAnimator(ready[0]);
  return pid;
}

struct Received {
  std::size_t frames = 0;
  std::size_t bytes = 0;
  double seconds = 0;
  double hubCpuSeconds = 0;
};

// Counts the video packets that arrive over the window and the hub's CPU time meanwhile.
Received Receive(test::DeskClient& desk, pid_t hub, std::chrono::seconds window) {
  Received r;
  const double cpu0 = ProcessCpuSeconds(hub);
  const auto start = Clock::now();
  for (const auto end = start + window; Clock::now() < end;) {
    if (auto packet = desk.Link().Expect(kVideoFrame, 100ms)) {
      ++r.frames;
      r.bytes += packet->payload.size();
    }
  }
  r.hubCpuSeconds = ProcessCpuSeconds(hub) - cpu0;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// Drops what has arrived so far.
void Drain(test::DeskClient& desk, std::chrono::seconds span) {
  for (const auto end = Clock::now() + span; Clock::now() < end;) desk.Link().Expect(kVideoFrame, 100ms);
}

int Fail(const char* what, const test::HubProgram& hub) {
  std::fprintf(stderr, "bench_stream: %s\n%s\n", what, hub.Output().c_str());
  return 1;
}

int Run(int seconds) {
  test::HubProgram hub;
  if (!hub.Start()) return Fail("the hub did not start", hub);
  if (hub.Display().empty()) return Fail("the hub made no private display", hub);
  test::XDesktop desktop(hub.Display());
  test::TempFolder scratch;
  if (!test::DiscoverHub(hub.Ports().hubUdp, 60s)) return Fail("no discovery answer", hub);
  testing::ScriptedHeadset pairing;
  if (!test::ConnectWhenListening(pairing, hub.Ports().hubTcp)) return Fail("no hub channel", hub);
  const auto paired = test::PairNewHeadset(desktop, pairing, "SN-BENCH", scratch.Path());
  if (!paired.key) return Fail(paired.problem.c_str(), hub);
  pairing.Close();

  testing::ScriptedHeadset hubLink;
  if (!test::ConnectWhenListening(hubLink, hub.Ports().hubTcp) || !test::LoginWithKey(hubLink, "SN-BENCH", *paired.key))
    return Fail("the login with the key failed", hub);
  const auto deskPort = test::SelectStreaming(hubLink);
  if (!deskPort) return Fail("no desk channel", hub);

  const pid_t animator = StartAnimator(hub.Display());
  test::DeskClient desk;
  if (!desk.Connect(*deskPort) || !desk.StreamTheMainDisplay(kBitRateMbps)) {
    kill(animator, SIGTERM);
    waitpid(animator, nullptr, 0);
    return Fail("the main display's stream did not start", hub);
  }
  Drain(desk, 3s);  // the session is made and the encoder settles
  const Received ours = Receive(desk, hub.ProgramPid(), std::chrono::seconds(seconds));
  desk.Close();
  std::this_thread::sleep_for(1s);  // the stream ends before ffmpeg grabs

  setenv("DISPLAY", hub.Display().c_str(), 1);
  const Result theirs = Ffmpeg(seconds, kMainDisplay, kBitRateMbps);
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
  hub.Stop();

  const double ourFps = ours.seconds > 0 ? static_cast<double>(ours.frames) / ours.seconds : 0;
  const double ourCpu = ours.frames ? ours.hubCpuSeconds * 1e3 / static_cast<double>(ours.frames) : 0;
  const double ourMbps = ours.seconds > 0 ? static_cast<double>(ours.bytes) * 8 / ours.seconds / 1e6 : 0;
  const double ratio = theirs.cpuMsPerFrame > 0 ? ourCpu / theirs.cpuMsPerFrame : 0;
  std::printf("# whole program, full motion %dx%d on its private Xvfb, headset's view over loopback, %d Mbit/s, "
              "%u usable cores, %d s each\n",
              kMainDisplay.w, kMainDisplay.h, kBitRateMbps, UsableCores(), seconds);
  std::printf("%-36s %7s %7s %13s %8s\n", "path", "frames", "fps", "CPU ms/frame", "Mbit/s");
  std::printf("%-36s %7zu %7.1f %13.2f %8.1f\n", "ULMO_Hub, frames the headset got", ours.frames, ourFps, ourCpu,
              ourMbps);
  std::printf("%-36s %7zu %7.1f %13.2f %8.1f (real frames only)\n", "ffmpeg x11grab libx264 ultrafast", theirs.frames,
              theirs.fps, theirs.cpuMsPerFrame, theirs.mbps);
  std::printf("target  whole program CPU per frame ratio <= 0.70 at 60 fps: %.2f, %.1f fps %s\n", ratio, ourFps,
              ratio > 0 && ratio <= 0.70 && ourFps >= 59.5 ? "met" : "NOT MET");
  return ours.frames > 0 && theirs.frames > 0 ? 0 : 1;
}

}  // namespace
}  // namespace ulmo::bench

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  return ulmo::bench::Run(seconds > 0 ? seconds : 10);
}
