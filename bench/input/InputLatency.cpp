// Latency of the headset's input through the input module to another X client: pointer moves at
// 1000 a second (from ProcessInputEvent to the MotionNotify the other client reads), and key
// presses at 200 pairs a second (all arrive, in order, and how late).
//
// Usage (needs an X server with the test monitors; scripts/test-env.sh starts one):
//   bench_input [seconds of moves] [key pairs]   (defaults 3 and 1000)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "audio_input/InputModule.h"
#include "desk_protocol/WireBytes.h"
#include "desk_protocol/fake/RecordingDeskHost.h"
#include "foundation/runtime/MainQueue.h"
#include "platform/input/linux/RandrDisplayBounds.h"
#include "platform/input/linux/X11InputPlatform.h"
#include "tests/audio_input/X11Clients.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using ulmo::test::RecordingXClient;

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's vector alone. The index is q·(n−1)
// rounded: with 1000 samples the median is element 500 and p99 is element 989.
void PrintQuantiles(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  std::printf("%s: %zu samples, median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, ms.size(), at(0.5), at(0.99),
              ms.back());
}

// The module stays null if either X11 platform or RandR bounds fails to open, and main checks this
// before any bench runs.
struct Rig {
  ulmo::ManualClock clock;
  ulmo::testing::RecordingDeskHost host;
  std::shared_ptr<ulmo::X11InputPlatform> platform = ulmo::X11InputPlatform::Open();
  std::shared_ptr<ulmo::RandrDisplayBounds> displays = ulmo::RandrDisplayBounds::Open();
  std::unique_ptr<ulmo::InputModule> module;

  Rig() {
    if (!platform || !displays) return;
    ulmo::InputEnvironment env;
    env.platform = platform;
    env.displays = displays;
    env.clock = &clock;
    env.mainQueue = &ulmo::MainQueue::Shared();
    env.ownPid = getpid();
    module = std::make_unique<ulmo::InputModule>(host, env);
  }
  // Every event uses type 400. The channel selects the kind: 1 carries pointer moves and 3 carries
  // keys, as used below.
  void Send(std::int32_t channel, const std::uint8_t* bytes, std::int32_t n) {
    module->ProcessInputEvent(400, channel, bytes, n);
  }
};

void BenchMoves(Rig& rig, RecordingXClient& recorder, int seconds) {
  auto main = rig.displays->MainDisplayId();
  auto bounds = main ? rig.displays->Bounds(*main) : std::nullopt;
  if (!bounds) {
    std::printf("moves: no main display\n");
    return;
  }
  // One move per millisecond.
  const int count = seconds * 1000;
  std::vector<SteadyClock::time_point> sent(static_cast<std::size_t>(count));
  // x runs from 100 to 1099 and y switches between 100 and 101 every 1000 moves. At i=999 the
  // position is (1099,100) and at i=1000 it is (100,101), so each position differs from the one
  // before.
  auto position = [](int i) { return std::pair<int, int>(100 + i % 1000, 100 + (i / 1000) % 2); };
  // Start away from the first position: a move to where the pointer already is reaches nobody.
  rig.platform->WarpPointer({50, 50});
  recorder.Take();
  auto start = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    // Sleeps until an absolute time, start + i ms, so one late iteration does not push back all
    // the later ones.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000) * i);
    auto [x, y] = position(i);
    std::uint8_t p[24] = {};
    // The payload holds the 8-byte display id, then x and y as floats at offsets 8 and 12, each
    // divided by the display's width or height; the remaining bytes are zero.
    ulmo::wire::WriteUInt64(p, *main);
    float fx = static_cast<float>(x / bounds->width), fy = static_cast<float>(y / bounds->height);
    std::memcpy(p + 8, &fx, 4);
    std::memcpy(p + 12, &fy, 4);
    // Stamped just before Send, so the latency covers the whole module path.
    sent[static_cast<std::size_t>(i)] = SteadyClock::now();
    rig.Send(1, p, sizeof p);
  }
  auto last = position(count - 1);
  // Waits up to 5 s for the motion at the final position, then continues either way.
  recorder.WaitFor([&](const RecordingXClient::Event& e) { return e.type == XCB_MOTION_NOTIFY && e.x == last.first && e.y == last.second; },
                   std::chrono::milliseconds(5000));
  std::vector<double> latency;
  // Motions are matched in order. Each one searches at most 50 positions past the next unmatched
  // move, so skipped moves are passed over, and a motion not found in that range is ignored.
  int next = 0;
  for (const auto& e : recorder.Take()) {
    if (e.type != XCB_MOTION_NOTIFY) continue;
    for (int j = next; j < count && j < next + 50; ++j) {
      if (position(j) == std::pair<int, int>(e.x, e.y)) {
        latency.push_back(Ms(e.seen - sent[static_cast<std::size_t>(j)]));
        next = j + 1;
        break;
      }
    }
  }
  std::printf("moves at 1000/s for %d s: %zu of %d seen by the other client\n", seconds, latency.size(), count);
  PrintQuantiles("move latency", latency);
}

void BenchKeys(Rig& rig, RecordingXClient& recorder, int pairs) {
  // The headset's codes of a..z in alphabetical order.
  static constexpr std::int32_t kLetters[] = {0,  11, 8,  2,  14, 3,  5, 4,  34, 38, 40, 37, 46,
                                              45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
  std::vector<std::uint8_t> keyCodes;
  // X key codes for a..z from the recording client, in the same order as kLetters.
  for (int i = 0; i < 26; ++i) keyCodes.push_back(recorder.KeyCodeOf('a' + static_cast<std::uint32_t>(i)));
  // Focus sends the synthesised key events to the recording client.
  recorder.Focus();
  recorder.Take();
  std::vector<SteadyClock::time_point> sent(static_cast<std::size_t>(pairs));
  auto start = SteadyClock::now();
  for (int i = 0; i < pairs; ++i) {
    // One press/release pair every 5 ms, 200 pairs a second.
    std::this_thread::sleep_until(start + std::chrono::microseconds(5000) * i);
    std::uint8_t p[8] = {};
    // The key code goes at offset 0, and byte 4 is 1 for press and 0 for release.
    ulmo::wire::WriteInt32(p, kLetters[i % 26]);
    sent[static_cast<std::size_t>(i)] = SteadyClock::now();
    p[4] = 1;
    rig.Send(3, p, sizeof p);
    p[4] = 0;
    rig.Send(3, p, sizeof p);
  }
  int releases = 0;
  // The predicate counts releases itself and stops at the pairs-th release or after 5 s.
  recorder.WaitFor([&](const RecordingXClient::Event& e) { return e.type == XCB_KEY_RELEASE && ++releases == pairs; },
                   std::chrono::milliseconds(5000));
  auto events = recorder.Take();
  // Expects, for each pair in turn, a press then a release of that pair's key. The first wrong
  // key, double press or unmatched release ends the walk, so inOrder counts whole pairs up to the
  // first disorder. A press's latency is recorded even if its release never arrives.
  int inOrder = 0, expected = 0;
  bool pressed = false;
  std::vector<double> latency;
  for (const auto& e : events) {
    if (e.type != XCB_KEY_PRESS && e.type != XCB_KEY_RELEASE) continue;
    if (expected >= pairs) break;
    std::uint8_t want = keyCodes[static_cast<std::size_t>(expected % 26)];
    if (e.detail != want) break;
    if (e.type == XCB_KEY_PRESS && !pressed) {
      pressed = true;
      latency.push_back(Ms(e.seen - sent[static_cast<std::size_t>(expected)]));
    } else if (e.type == XCB_KEY_RELEASE && pressed) {
      pressed = false;
      ++inOrder;
      ++expected;
    } else {
      break;
    }
  }
  std::printf("key pairs at 200/s: %d of %d arrived whole and in order\n", inOrder, pairs);
  PrintQuantiles("key press latency", latency);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  int pairs = argc > 2 ? std::atoi(argv[2]) : 1000;
  Rig rig;
  RecordingXClient recorder;
  // The module is null when the X11 platform or RandR failed to open.
  if (!rig.module || !recorder.Ok()) {
    std::fprintf(stderr, "bench_input: needs an X server with XTest and RandR monitors (DISPLAY)\n");
    return 1;
  }
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  BenchMoves(rig, recorder, seconds);
  BenchKeys(rig, recorder, pairs);
  return 0;
}
