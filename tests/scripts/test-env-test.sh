#!/usr/bin/env bash
# scripts/test-env.sh with an X server that cannot start (a stub shadows Xvfb on PATH): under
# CI=true the sourcing shell ends at once, non-zero, naming the server and showing its log; without
# CI it warns and goes on. Then scripts/lib/skip-summary.sh on a JUnit file with skipped cases.
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

mkdir "$work/bin"
cat >"$work/bin/Xvfb" <<'STUB'
#!/bin/sh
echo "stub Xvfb: no screens found" >&2
exit 1
STUB
chmod +x "$work/bin/Xvfb"

run_env() {  # CI value; prints what the shell wrote, returns its status
  env -u DISPLAY PATH="$work/bin:$PATH" CI="$1" bash -c ". '$source_dir/scripts/test-env.sh'; echo reached-the-tests" 2>&1
}

output=$(run_env true)
status=$?
[ "$status" -ne 0 ] || fail "CI=true: a display that did not start let the run go on"
grep -q "CI=true and the private X display did not start" <<<"$output" || fail "CI=true: no reason given"
grep -q "stub Xvfb: no screens found" <<<"$output" || fail "CI=true: the server's log was not shown"
grep -q reached-the-tests <<<"$output" && fail "CI=true: the tests were reached"
[ "$failed" = 0 ] || printf '%s\n' "$output" >&2

output=$(run_env "")
status=$?
[ "$status" -eq 0 ] || fail "without CI: status $status"
grep -q reached-the-tests <<<"$output" || fail "without CI: the tests were not reached"
grep -q "no private X display" <<<"$output" || fail "without CI: no warning"

cat >"$work/run.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="4" skipped="3">
	<testcase name="Display.One" classname="Display.One" time="0.01" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] Display.One
a.cpp:3: Skipped
no test X server &amp; no &lt;monitors&gt;
[  SKIPPED ] Display.One (0 ms)
</system-out>
	</testcase>
	<testcase name="Display.Two" classname="Display.Two" time="0.01" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] Display.Two
a.cpp:9: Skipped
no test X server &amp; no &lt;monitors&gt;
[  SKIPPED ] Display.Two (0 ms)
</system-out>
	</testcase>
	<testcase name="Sound.Tone" classname="Sound.Tone" time="0.01" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] Sound.Tone
b.cpp:5: Skipped
no private PulseAudio
[  SKIPPED ] Sound.Tone (0 ms)
</system-out>
	</testcase>
	<testcase name="Sound.Runs" classname="Sound.Runs" time="0.01" status="run">
		<system-out>a.cpp:3: Skipped nothing: this one ran</system-out>
	</testcase>
</testsuite>
XML
summary=$("$source_dir/scripts/lib/skip-summary.sh" "$work/run.xml" "$work/absent.xml")
expected="== skipped test cases: 3
  2 x no test X server & no <monitors>
      Display.One, Display.Two
  1 x no private PulseAudio
      Sound.Tone"
[ "$summary" = "$expected" ] || fail "skip summary:
$summary"

exit "$failed"
