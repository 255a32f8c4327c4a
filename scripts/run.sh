#!/usr/bin/env bash
# Starts ULMO Hub: installs what is missing, builds, and runs the program until it quits (or until
# Ctrl-C). Without a display it first starts a private Xvfb shaped like a desktop (one 1920x1080
# monitor), and without a reachable PulseAudio server a private one, so the hub serves headsets on a
# headless machine too; both are stopped again when the program ends.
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

# The rest is what the end-to-end tests run too: the display, bus and sound server of a headless
# machine, then the program.
if [ "$agree" = 1 ]; then
  exec scripts/lib/start-hub.sh --agree "$program"
fi
exec scripts/lib/start-hub.sh "$program"
