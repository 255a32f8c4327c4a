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

# A desktop like a user's: the screen is exactly its two 1920x1080 monitors, so virtual displays
# must grow it (the server's maximum, 15360x2160, leaves room for three of up to 3840 wide).
. "$(dirname "${BASH_SOURCE[0]}")/lib/private-display.sh"
if ulmo_private_display_start 90 120 "$ULMO_TEST_RUNTIME/xvfb.log" ulmo-main ulmo-second; then
  export ULMO_TEST_MONITORS="ulmo-main ulmo-second"
else
  echo "test-env: no private X display, display tests will skip" >&2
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
  ulmo_private_display_stop
  rm -rf "$ULMO_TEST_RUNTIME"
}
trap ulmo_test_env_stop EXIT
