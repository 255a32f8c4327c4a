#!/usr/bin/env bash
# Sourced by the test scripts: starts a private X display, a private PulseAudio server and a private
# PipeWire for the integration tests and stops them again on exit. Outside CI a server that does not
# start is reported and the tests that need it skip themselves; with CI=true it fails the run.

ULMO_TEST_RUNTIME=$(mktemp -d /tmp/ulmo-test-env.XXXXXX)
chmod 700 "$ULMO_TEST_RUNTIME"
export XDG_RUNTIME_DIR="$ULMO_TEST_RUNTIME"
# Set below only for the servers started here, never taken over from an enclosing run.
unset ULMO_TEST_MONITORS ULMO_TEST_PULSE ULMO_TEST_PIPEWIRE_PULSE_SERVER

# Tests, and the servers started here, keep their logs, settings and cookies below a private home,
# whatever the machine's own home and XDG folders hold.
export HOME="$ULMO_TEST_RUNTIME/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_STATE_HOME="$HOME/.local/state"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
mkdir -p "$HOME"
unset PULSE_SERVER
# No session bus: a bus autolaunched on the private display would start a keyring that waits for an
# unlock prompt nobody sees. Tests that need a Secret Service start a private bus of their own.
export DBUS_SESSION_BUS_ADDRESS=disabled:

# A desktop like a user's: the screen is exactly its two 1920x1080 monitors, so virtual displays
# must grow it (the server's maximum, 15360x2160, leaves room for three of up to 3840 wide).
. "$(dirname "${BASH_SOURCE[0]}")/lib/private-display.sh"
if ulmo_private_display_start "$ULMO_TEST_RUNTIME/xvfb.log" ulmo-main ulmo-second; then
  export ULMO_TEST_MONITORS="ulmo-main ulmo-second"
else
  echo "test-env: no private X display, display tests will skip" >&2
fi

_ulmo_pulse_started=0
if command -v pulseaudio >/dev/null 2>&1; then
  # As Debian starts it for a user (its stock default.pa: stream and device restore, intended roles,
  # suspend on idle, role cork, filters), with a null sink standing in for the sound card, made the
  # default output before anything plays.
  if pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false >"$ULMO_TEST_RUNTIME/pulse.log" 2>&1 &&
     pactl load-module module-null-sink sink_name=spk >/dev/null 2>&1 && pactl set-default-sink spk >/dev/null 2>&1; then
    _ulmo_pulse_started=1
    export ULMO_TEST_PULSE=1
  else
    echo "test-env: private PulseAudio did not start, audio tests will skip" >&2
  fi
else
  echo "test-env: pulseaudio not found, audio tests will skip" >&2
fi

# Beside it, a private PipeWire with its PulseAudio server and session manager, as Debian's desktop
# runs by default. It has a runtime folder of its own (the two servers' sockets would otherwise be
# the same path) and is reached through ULMO_TEST_PIPEWIRE_PULSE_SERVER: the sound suites run once
# on each server (ctest names the PipeWire run "pipewire.<case>"). Without a system service manager
# the three programs are started by hand; the session manager needs a session bus, so a private one
# serves the three of them. Its one real output is "spk", as on the private PulseAudio.
_ulmo_pipewire_pids=""
_ulmo_pipewire_bus_pid=""
_ulmo_start_pipewire() {
  local dir="$ULMO_TEST_RUNTIME/pipewire"
  mkdir -m 700 "$dir" "$dir/state" "$dir/config" || return 1
  _ulmo_pipewire_bus_pid=$(env -u DISPLAY dbus-daemon --session --address="unix:path=$dir/bus" --fork --print-pid \
    2>"$dir/dbus.log") || return 1
  local env=(env -u DISPLAY -u PULSE_SERVER XDG_RUNTIME_DIR="$dir" XDG_STATE_HOME="$dir/state"
             XDG_CONFIG_HOME="$dir/config" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
  "${env[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
  _ulmo_pipewire_pids="$!"
  for _ in $(seq 1 50); do [ -S "$dir/pipewire-0" ] && break; sleep 0.1; done
  "${env[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
  _ulmo_pipewire_pids="$_ulmo_pipewire_pids $!"
  "${env[@]}" pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
  _ulmo_pipewire_pids="$_ulmo_pipewire_pids $!"
  local server="unix:$dir/pulse/native"
  for _ in $(seq 1 50); do [ -S "$dir/pulse/native" ] && break; sleep 0.1; done
  PULSE_SERVER="$server" pactl load-module module-null-sink sink_name=spk >/dev/null 2>&1 || return 1
  # The session manager picks a default once it sees the sink; tests expect "spk" and its monitor.
  for _ in $(seq 1 50); do
    PULSE_SERVER="$server" pactl set-default-sink spk >/dev/null 2>&1 &&
      PULSE_SERVER="$server" pactl set-default-source spk.monitor >/dev/null 2>&1 &&
      [ "$(PULSE_SERVER="$server" pactl get-default-sink 2>/dev/null)" = spk ] && break
    sleep 0.1
  done
  [ "$(PULSE_SERVER="$server" pactl get-default-sink 2>/dev/null)" = spk ] || return 1
  export ULMO_TEST_PIPEWIRE_PULSE_SERVER="$server"
}
if command -v pipewire >/dev/null 2>&1 && command -v pipewire-pulse >/dev/null 2>&1 &&
   command -v wireplumber >/dev/null 2>&1 && command -v dbus-daemon >/dev/null 2>&1; then
  _ulmo_start_pipewire || echo "test-env: private PipeWire did not start, its sound runs will skip" >&2
else
  echo "test-env: pipewire, pipewire-pulse or wireplumber not found, PipeWire sound runs will skip" >&2
fi

ulmo_test_env_stop() {
  if [ "$_ulmo_pulse_started" = 1 ]; then pulseaudio --kill >/dev/null 2>&1 || true; fi
  for pid in $_ulmo_pipewire_pids $_ulmo_pipewire_bus_pid; do kill "$pid" >/dev/null 2>&1 || true; done
  ulmo_private_display_stop
  rm -rf "$ULMO_TEST_RUNTIME"
}
trap ulmo_test_env_stop EXIT

# In CI a server that did not start fails the run here, with its log: every suite that needs it
# would skip itself and the run would pass having tested none of it.
ulmo_test_env_require_servers() {
  local missing=() name
  [ -n "${ULMO_TEST_MONITORS:-}" ] || missing+=("the private X display:xvfb.log")
  [ -n "${ULMO_TEST_PULSE:-}" ] || missing+=("the private PulseAudio:pulse*.log")
  [ -n "${ULMO_TEST_PIPEWIRE_PULSE_SERVER:-}" ] || missing+=("the private PipeWire:pipewire/*.log")
  [ ${#missing[@]} -gt 0 ] || return 0
  for name in "${missing[@]}"; do
    echo "test-env: CI=true and ${name%%:*} did not start; its log:" >&2
    local log
    for log in "$ULMO_TEST_RUNTIME"/${name#*:}; do
      [ -f "$log" ] || { echo "  (no log: the program is missing)" >&2; continue; }
      echo "--- $log" >&2
      cat "$log" >&2
    done
  done
  return 1
}
if [ "${CI:-}" = true ]; then
  ulmo_test_env_require_servers || exit 1
fi
