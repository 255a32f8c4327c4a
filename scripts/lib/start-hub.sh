#!/usr/bin/env bash
# Starts a built ULMO_Hub the way scripts/run.sh does once it has built it, so that the end-to-end
# tests start the program exactly as a user does:
#   - without a display, on a private X display shaped like a desktop (one 1920x1080 monitor at the
#     origin; virtual displays grow the screen to its right);
#   - without a session bus on that display, with the bus switched off ("disabled:"): no keyring
#     could be unlocked there, so the pairing key is made and kept in memory for the run;
#   - without a reachable sound server, on a private PulseAudio.
# Runs until the program ends. SIGINT, SIGTERM and SIGHUP are passed on to it; then everything
# started here is stopped and every folder made here removed. Exits with the program's status.
#
#   scripts/lib/start-hub.sh [--agree] PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/private-display.sh
. "$here/private-display.sh"

agree=0
if [ "${1:-}" = --agree ]; then
  agree=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--agree] PROGRAM" >&2
  exit 2
fi
program=$1

if [ "$agree" = 1 ]; then
  "$program" --agree
fi

pulse_runtime=""  # runtime folder of a PulseAudio started here
made_runtime=""   # a runtime folder made here, removed at the end
hub_pid=""

stop_pulseaudio() {
  local pid=""
  [ -r "$pulse_runtime/pulse/pid" ] && pid=$(cat "$pulse_runtime/pulse/pid" 2>/dev/null || true)
  XDG_RUNTIME_DIR="$pulse_runtime" pulseaudio --kill >/dev/null 2>&1 || true
  # The server leaves its runtime folder as it goes; wait for it, so that the folder can go as well.
  if [ -n "$pid" ]; then
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

cleanup() {
  if [ -n "$hub_pid" ] && kill -0 "$hub_pid" 2>/dev/null; then
    kill -TERM "$hub_pid" 2>/dev/null || true
    wait "$hub_pid" 2>/dev/null || true
  fi
  if [ -n "$pulse_runtime" ]; then stop_pulseaudio; fi
  ulmo_private_display_stop
  if [ -n "$made_runtime" ]; then rm -rf "$made_runtime"; fi
}
trap cleanup EXIT

# Everything started in the background from here gets a process group of its own, away from the
# terminal's: Ctrl-C reaches this script alone, which ends the hub first and the display after it
# (an X server quits on SIGINT, and the hub would lose its display mid-run).
set -m

if [ -z "${DISPLAY:-}" ]; then
  if ulmo_private_display_start; then
    echo "run: no display; started a private X display $DISPLAY (one 1920x1080 monitor)"
    if [ "$agree" = 0 ]; then
      echo "run: nobody can press \"Agree\" on it; if the agreement was not given yet, run again with --agree"
    fi
  else
    echo "run: no display and none could be started; the hub runs without windows, capture and input" >&2
    # Qt would end the program when it finds no display; without one the windows are drawn nowhere.
    export QT_QPA_PLATFORM=offscreen
  fi
fi

# A bus autolaunched on the private display would start a keyring that waits for an unlock prompt
# nobody sees; switched off, the hub knows at once that there is no Secret Service.
if [ -n "$ULMO_PRIVATE_DISPLAY_PID" ] && [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  export DBUS_SESSION_BUS_ADDRESS=disabled:
fi

if ! pactl info >/dev/null 2>&1; then
  if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "${XDG_RUNTIME_DIR}" ]; then
    made_runtime=$(mktemp -d /tmp/ulmo-run.XXXXXX)
    chmod 700 "$made_runtime"
    export XDG_RUNTIME_DIR="$made_runtime"
  fi
  # The server as the system starts it for a user, with a null sink as the speakers a desktop has.
  if pulseaudio --daemonize=yes --exit-idle-time=-1 >/dev/null 2>&1 &&
     pactl load-module module-null-sink sink_name=spk >/dev/null 2>&1 && pactl set-default-sink spk >/dev/null 2>&1; then
    pulse_runtime="$XDG_RUNTIME_DIR"
    echo "run: no sound server; started a private PulseAudio"
  else
    echo "run: no sound server could be started; the hub runs without sound" >&2
  fi
fi

echo "run: starting $program (Ctrl-C stops it)"
"$program" &
hub_pid=$!
# The hub hears Ctrl-C (and SIGTERM, SIGHUP) as SIGTERM, from here.
trap 'kill -TERM "$hub_pid" 2>/dev/null || true' INT TERM HUP
while kill -0 "$hub_pid" 2>/dev/null; do
  wait "$hub_pid" || true
done
status=0
wait "$hub_pid" || status=$?
hub_pid=""
exit "$status"
