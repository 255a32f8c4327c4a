#!/usr/bin/env bash
# Sourced: starts a private X display that looks like a user's desktop. The server starts wide, so
# its RandR maximum leaves room for virtual displays, and is then shrunk so that its screen is exactly
# its monitors, as on a real desktop; virtual displays must grow it.
#
#   ulmo_private_display_start [LOG [MONITOR...]]
#       Starts Xvfb on a display number it picks itself (output to LOG, default /dev/null) and
#       defines one 1920x1080 monitor per MONITOR name (default: one, "ulmo-main"), side by side
#       from the origin; the screen is exactly as wide as they are. Exports DISPLAY and sets
#       ULMO_PRIVATE_DISPLAY_PID. Returns 1 (nothing left running) when Xvfb or xrandr is missing or
#       the server did not come up.
#   ulmo_private_display_stop
#       Stops the server started above, if any.

ULMO_PRIVATE_DISPLAY_PID=""

ulmo_private_display_start() {
  local log=${1:-/dev/null}
  shift $(( $# < 1 ? $# : 1 ))
  local monitors=("$@")
  [ ${#monitors[@]} -gt 0 ] || monitors=(ulmo-main)
  command -v Xvfb >/dev/null 2>&1 || { echo "private-display: Xvfb not found" >&2; return 1; }
  command -v xrandr >/dev/null 2>&1 || { echo "private-display: xrandr not found" >&2; return 1; }

  # The server takes the first free display number itself and writes it to -displayfd once it
  # listens, so two scripts starting displays at the same moment never share one.
  local numfile pid n=""
  numfile=$(mktemp)
  # -noreset keeps the hand-made monitors when the last client leaves.
  Xvfb -displayfd 3 -screen 0 15360x2160x24 -nolisten tcp -noreset 3>"$numfile" >>"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    n=$(tr -dc '0-9' <"$numfile")
    if [ -n "$n" ] && [ "$(wc -l <"$numfile")" -ge 1 ]; then break; fi
    n=""
    sleep 0.1
  done
  rm -f "$numfile"
  if [ -z "$n" ]; then
    echo "private-display: Xvfb did not start" >&2
    kill "$pid" >/dev/null 2>&1 || true
    wait "$pid" 2>/dev/null || true
    return 1
  fi

  # The server's only output ("screen") covers the whole wide screen and cannot shrink with it, so
  # it is switched off and every monitor is defined by hand.
  local width=$(( 1920 * ${#monitors[@]} )) x=0 name ok=1
  DISPLAY=":${n}" xrandr --output screen --off --fb "${width}x1080" >/dev/null 2>&1 || ok=0
  for name in "${monitors[@]}"; do
    [ "$ok" = 1 ] || break
    DISPLAY=":${n}" xrandr --setmonitor "$name" "1920/508x1080/286+${x}+0" none >/dev/null 2>&1 || ok=0
    x=$(( x + 1920 ))
  done
  if [ "$ok" = 0 ]; then
    echo "private-display: could not shape the screen of :${n} as a desktop" >&2
    kill "$pid" >/dev/null 2>&1 || true
    wait "$pid" 2>/dev/null || true
    return 1
  fi
  ULMO_PRIVATE_DISPLAY_PID=$pid
  export DISPLAY=":${n}"
  return 0
}

ulmo_private_display_stop() {
  if [ -n "$ULMO_PRIVATE_DISPLAY_PID" ]; then
    kill "$ULMO_PRIVATE_DISPLAY_PID" >/dev/null 2>&1 || true
    wait "$ULMO_PRIVATE_DISPLAY_PID" 2>/dev/null || true
    ULMO_PRIVATE_DISPLAY_PID=""
  fi
}
