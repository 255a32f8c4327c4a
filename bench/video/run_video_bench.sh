#!/usr/bin/env bash
# Runs the video benchmarks on a private Xvfb: the synthetic encode figures; side by side against
# ffmpeg at 1920x1080, 3840x1080 and 3872x2160; the combined picture; memory over single and over
# combined sessions (resident size, heap in use against heap kept free, arenas, threads and shared
# segments left); then the 1920x1080 side-by-side run and the combined picture again pinned to 4
# cores (taskset -c 0-3) and the side-by-side run pinned to 2 (taskset -c 0,1), both sides pinned.
# Every figure of the targets table is printed beside its target. The load average goes with each
# run: on a shared machine the figures are only as good as the quiet they were taken in.
# Usage: bench/video/run_video_bench.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build/default}
seconds=${2:-10}
bin="$build/bench/video/bench_video"
[ -x "$bin" ] || { echo "build bench_video first" >&2; exit 1; }
load() { echo "# load average $(cut -d' ' -f1-3 /proc/loadavg)"; }
load; "$bin" synthetic
for n in $(seq 130 160); do
  [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] || break
done
Xvfb ":${n}" -screen 0 3872x2160x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${n}" ] && break; sleep 0.1; done
export DISPLAY=":${n}"
for size in 1920x1080 3840x1080 3872x2160; do load; "$bin" side-by-side "$seconds" "$size"; done
load; "$bin" combined "$seconds"
for kind in single combined; do load; "$bin" sessions 20 "$kind"; done
if [ "$(nproc)" -ge 4 ]; then
  echo "## pinned to 4 cores (taskset -c 0-3)"
  load; taskset -c 0-3 "$bin" side-by-side "$seconds" 1920x1080
  load; taskset -c 0-3 "$bin" combined "$seconds"
fi
echo "## pinned to 2 cores (taskset -c 0,1)"
load; taskset -c 0,1 "$bin" side-by-side "$seconds" 1920x1080
