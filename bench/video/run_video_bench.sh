#!/usr/bin/env bash
# Runs the video benchmarks: the synthetic encode figures, then the side-by-side run against
# ffmpeg on a private Xvfb of 1920x1080. Usage: bench/video/run_video_bench.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build/default}
seconds=${2:-10}
bin="$build/bench/video/bench_video"
[ -x "$bin" ] || { echo "build bench_video first" >&2; exit 1; }
"$bin" synthetic
for n in $(seq 130 160); do
  [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] || break
done
Xvfb ":${n}" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${n}" ] && break; sleep 0.1; done
DISPLAY=":${n}" "$bin" side-by-side "$seconds"
