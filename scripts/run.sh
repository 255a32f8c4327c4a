#!/usr/bin/env bash
# Starts ULMO Hub: installs what is missing, builds, and runs the program until it quits (or until
# Ctrl-C). Without a display it first starts a private Xvfb, and without a reachable PulseAudio
# server a private one, so the hub serves headsets on a headless machine too.
#
#   scripts/run.sh            start the hub
#   scripts/run.sh --agree    agree to the user agreement on the command line first (prints the
#                             agreement's address, then stores the answer the "Agree" button stores)
set -euo pipefail
cd "$(dirname "$0")/.."

agree=0
for arg in "$@"; do
  case "$arg" in
    --agree) agree=1 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run: unknown option $arg (try --help)" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}" --target ULMO_Hub
program=build/default/app/ULMO_Hub

if [ "$agree" = 1 ]; then
  "$program" --agree
fi

xvfb_pid=""
pulse_runtime=""
cleanup() {
  if [ -n "$pulse_runtime" ]; then XDG_RUNTIME_DIR="$pulse_runtime" pulseaudio --kill >/dev/null 2>&1 || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 50 99); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
      # Wide enough for the main display and the virtual displays to its right.
      Xvfb ":${n}" -screen 0 15360x2160x24 -nolisten tcp -noreset >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":${n}"
      for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${n}" ] && break; sleep 0.1; done
      echo "run: no display; started a private X display $DISPLAY"
      if [ "$agree" = 0 ]; then
        echo "run: nobody can press \"Agree\" on it; if the agreement was not given yet, run again with --agree"
      fi
      break
    fi
  done
fi

# Without a session bus, D-Bus would start one on the private display whose keyring waits for a
# password prompt nobody sees; with the bus pointed nowhere the pairing key stays in memory.
if [ -n "$xvfb_pid" ] && [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/ulmo-hub-no-session-bus"
fi

if ! pactl info >/dev/null 2>&1; then
  if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "${XDG_RUNTIME_DIR}" ]; then
    pulse_runtime=$(mktemp -d /tmp/ulmo-run.XXXXXX)
    chmod 700 "$pulse_runtime"
    export XDG_RUNTIME_DIR="$pulse_runtime"
  else
    pulse_runtime="$XDG_RUNTIME_DIR"
  fi
  if pulseaudio -n --daemonize=yes --exit-idle-time=-1 --load=module-native-protocol-unix \
       --load="module-null-sink sink_name=spk" >/dev/null 2>&1; then
    echo "run: no sound server; started a private PulseAudio"
  else
    pulse_runtime=""
    echo "run: no sound server could be started; the hub runs without sound" >&2
  fi
fi

echo "run: starting $program (Ctrl-C stops it)"
"$program"
