#!/usr/bin/env bash
# Sourced by the test scripts: starts a private X display and a private PulseAudio server for the
# integration tests and stops them again on exit. Missing programs are reported and skipped; the
# tests that need them skip themselves.

ULMO_TEST_RUNTIME=$(mktemp -d /tmp/ulmo-test-env.XXXXXX)
chmod 700 "$ULMO_TEST_RUNTIME"
export XDG_RUNTIME_DIR="$ULMO_TEST_RUNTIME"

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

_ulmo_xvfb_pid=""
if command -v Xvfb >/dev/null 2>&1; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
      # Wide enough for two physical monitors of 1920x1080 and, to their right, three virtual
      # displays of up to 3840 wide. -noreset keeps the monitors when the last client leaves.
      Xvfb ":${n}" -screen 0 15360x2160x24 -nolisten tcp -noreset >"$ULMO_TEST_RUNTIME/xvfb.log" 2>&1 &
      _ulmo_xvfb_pid=$!
      export DISPLAY=":${n}"
      for _ in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X${n}" ] && break
        sleep 0.1
      done
      if command -v xrandr >/dev/null 2>&1; then
        xrandr --setmonitor ulmo-main 1920/508x1080/286+0+0 none >/dev/null 2>&1 &&
          xrandr --setmonitor ulmo-second 1920/508x1080/286+1920+0 none >/dev/null 2>&1 ||
          echo "test-env: could not define the test monitors" >&2
        export ULMO_TEST_MONITORS="ulmo-main ulmo-second"
      fi
      break
    fi
  done
  [ -n "$_ulmo_xvfb_pid" ] || echo "test-env: no free display number, display tests will skip" >&2
else
  echo "test-env: Xvfb not found, display tests will skip" >&2
fi

_ulmo_pulse_started=0
if command -v pulseaudio >/dev/null 2>&1; then
  if pulseaudio -n --daemonize=yes --exit-idle-time=-1 --system=false \
       --load=module-native-protocol-unix \
       --load="module-null-sink sink_name=spk" >"$ULMO_TEST_RUNTIME/pulse.log" 2>&1; then
    _ulmo_pulse_started=1
    export ULMO_TEST_PULSE=1
  else
    echo "test-env: private PulseAudio did not start, audio tests will skip" >&2
  fi
else
  echo "test-env: pulseaudio not found, audio tests will skip" >&2
fi

ulmo_test_env_stop() {
  if [ "$_ulmo_pulse_started" = 1 ]; then pulseaudio --kill >/dev/null 2>&1 || true; fi
  if [ -n "$_ulmo_xvfb_pid" ]; then kill "$_ulmo_xvfb_pid" >/dev/null 2>&1 || true; fi
  rm -rf "$ULMO_TEST_RUNTIME"
}
trap ulmo_test_env_stop EXIT
