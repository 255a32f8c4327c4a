#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs all suites, then the unit suites again
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer,
# then a short bounded run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

scripts/install-deps.sh

# shellcheck source=scripts/test-env.sh
. scripts/test-env.sh

# Every run ends, passed or failed, by saying how many cases skipped themselves and why: a suite
# whose server is missing passes by skipping.
junit_dir=build/junit
rm -rf "$junit_dir"
mkdir -p "$junit_dir"
trap 'scripts/lib/skip-summary.sh "$junit_dir"/*.xml || true; ulmo_test_env_stop' EXIT

echo "== build (default)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$JOBS"
echo "== tests (default: unit, integration, e2e)"
ctest --preset default -j "$JOBS" --output-junit "$PWD/$junit_dir/default.xml"

echo "== unit tests under ASan + UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$JOBS" --target ulmo_unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset unit-asan -j "$JOBS" --output-junit "$PWD/$junit_dir/unit-asan.xml"

echo "== threaded suites under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$JOBS" --target ulmo_threaded_tests
# scripts/tsan.supp names only what was shown to be the sound library's own locking.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  ctest --preset tsan -j "$JOBS" --output-junit "$PWD/$junit_dir/tsan.xml"

if [ -d fuzz ] && ls fuzz/*/CMakeLists.txt >/dev/null 2>&1; then
  echo "== fuzzers (${FUZZ_SECONDS}s each)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$JOBS"
  for f in build/fuzz/fuzz/*/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/$name"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
    # fuzz/<name>.options holds a fuzzer's own flags (say a larger input length and a memory limit).
    options=()
    [ -f "fuzz/$name.options" ] && read -r -a options <"fuzz/$name.options"
    echo "-- $name ${options[*]}"
    "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "${options[@]}" "$work" 2>"$work.log" \
      || { tail -n 40 "$work.log"; exit 1; }
    rm -rf "$work" "$work.log"
  done
fi
echo "== all tests passed"
