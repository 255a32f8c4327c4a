#!/usr/bin/env bash
# CPU time the shipped program spends with no headset connected: starts ULMO_Hub with a private
# home (the agreement given, no update service) on the current display and sound server, lets it
# settle, and counts its CPU time over a window. Run inside scripts/test-env.sh (or on a desktop).
# Usage: bench/app/run_idle_bench.sh [build dir] [seconds]
set -euo pipefail
build=${1:-build/default}
seconds=${2:-30}
program="$build/app/ULMO_Hub"
[ -x "$program" ] || { echo "build ULMO_Hub first" >&2; exit 1; }
home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$home"' EXIT
mkdir -p "$home/config/N3RQ7LDX2K.group.com.zyl.ulmohub"
printf '{"UserAgreement":"YES","SkipPermission":true,"UpdateServiceAddress":"http://127.0.0.1:9"}\n' \
  >"$home/config/N3RQ7LDX2K.group.com.zyl.ulmohub/settings.json"
base=$((20000 + RANDOM % 20000))
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" QT_QPA_PLATFORM=offscreen ULMO_BIND_ADDRESS=127.0.0.1 \
  ULMO_HUB_TCP_PORT=$base ULMO_HUB_UDP_PORT=$((base + 1)) ULMO_DESK_TCP_PORT=$((base + 2)) \
  ULMO_DESK_UDP_PORT=$((base + 3)) "$program" >/dev/null 2>&1 &
pid=$!
sleep 10  # start-up work is not idle time
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$seconds"
t1=$(ticks)
kill -0 "$pid" 2>/dev/null || { echo "ULMO_Hub ended early" >&2; exit 1; }
per_minute=$(( (t1 - t0) * 1000 * 60 / hz / seconds ))
verdict="NOT MET"; [ "$per_minute" -le 60 ] && verdict=met
echo "# ULMO_Hub idle, no headset, ${seconds} s window after 10 s of start-up (load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "target  idle CPU <= 60 ms per minute: ${per_minute} ms per minute ${verdict}"
