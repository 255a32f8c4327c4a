#!/usr/bin/env bash
# Sourced: starts a private X display that looks like a user's desktop. The server starts wide, so
# its RandR maximum leaves room for virtual displays, and is then shrunk so that its screen is exactly
# its monitors, as on a real desktop; virtual displays must grow it.
#
#   ulmo_private_display_start [FIRST [LAST [LOG [MONITOR...]]]]
#       Picks a free display number between FIRST and LAST (default 50..99), starts Xvfb there
#       (output to LOG, default /dev/null) and defines one 1920x1080 monitor per MONITOR name
#       (default: one, "ulmo-main"), side by side from the origin; the screen is exactly as wide as
#       they are. Exports DISPLAY and sets ULMO_PRIVATE_DISPLAY_PID. Returns 1 (nothing left
#       running) when Xvfb or xrandr is missing or no number could be taken.
#   ulmo_private_display_stop
#       Stops the server started above, if any.

ULMO_PRIVATE_DISPLAY_PID=""

ulmo_private_display_start() {
  local first=${1:-50} last=${2:-99} log=${3:-/dev/null}
  shift $(( $# < 3 ? $# : 3 ))
  local monitors=("$@")
  [ ${#monitors[@]} -gt 0 ] || monitors=(ulmo-main)
  command -v Xvfb >/dev/null 2>&1 || { echo "private-display: Xvfb not found" >&2; return 1; }
  command -v xrandr >/dev/null 2>&1 || { echo "private-display: xrandr not found" >&2; return 1; }

  local n pid
  for n in $(seq "$first" "$last"); do
    [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ] || continue
    # -noreset keeps the hand-made monitors when the last client leaves.
    Xvfb ":${n}" -screen 0 15360x2160x24 -nolisten tcp -noreset >>"$log" 2>&1 &
    pid=$!
    # Another program may take the same number at the same moment: then this server exits and the
    # next number is tried.
    local ready=0
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      if [ -e "/tmp/.X11-unix/X${n}" ] && DISPLAY=":${n}" xrandr --query >/dev/null 2>&1; then
        ready=1
        break
      fi
      sleep 0.1
    done
    if [ "$ready" = 0 ]; then
      kill "$pid" >/dev/null 2>&1 || true
      wait "$pid" 2>/dev/null || true
      continue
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
  done
  echo "private-display: no free display number between $first and $last" >&2
  return 1
}

ulmo_private_display_stop() {
  if [ -n "$ULMO_PRIVATE_DISPLAY_PID" ]; then
    kill "$ULMO_PRIVATE_DISPLAY_PID" >/dev/null 2>&1 || true
    wait "$ULMO_PRIVATE_DISPLAY_PID" 2>/dev/null || true
    ULMO_PRIVATE_DISPLAY_PID=""
  fi
}
