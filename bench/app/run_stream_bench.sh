#!/usr/bin/env bash
# The whole program as a headset sees it, full motion at 1920x1080, beside ffmpeg's grab: on all
# cores, then pinned to 4 cores (taskset -c 0-3) and to 2 (taskset -c 0,1), everything pinned alike
# (the program, its X server and sound server, the drawing helper, the headset and ffmpeg). The
# program makes its own private display and sound server, so no display is needed. The load average
# goes with each run: on a shared machine the figures are only as good as the quiet they were taken in.
# Usage: bench/app/run_stream_bench.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build/default}
seconds=${2:-10}
bin="$build/bench/app/bench_stream"
[ -x "$bin" ] || { echo "build bench_stream first" >&2; exit 1; }
load() { echo "# load average $(cut -d' ' -f1-3 /proc/loadavg)"; }
echo "## all cores"
load; "$bin" "$seconds"
if [ "$(nproc)" -ge 4 ]; then
  echo "## pinned to 4 cores (taskset -c 0-3)"
  load; taskset -c 0-3 "$bin" "$seconds"
fi
echo "## pinned to 2 cores (taskset -c 0,1)"
load; taskset -c 0,1 "$bin" "$seconds"
