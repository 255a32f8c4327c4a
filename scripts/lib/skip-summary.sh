#!/usr/bin/env bash
# Prints how many test cases were skipped in the CTest runs whose JUnit files are given, and why:
# the reason each case gave (GoogleTest's message after "Skipped"), with how many cases gave it and
# the first few of them. Files that do not exist are passed over (a run that never got that far).
#
#   scripts/lib/skip-summary.sh JUNIT.xml...
set -euo pipefail
files=()
for f in "$@"; do [ -f "$f" ] && files+=("$f"); done
if [ ${#files[@]} -eq 0 ]; then
  echo "== skipped test cases: no test results to count"
  exit 0
fi
awk '
  function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
    gsub(/&amp;/, "\\&", s)
    return s
  }
  /<testcase / {
    match($0, /name="[^"]*"/)
    name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
    skipped = 0; reason = ""; reading = 0
    next
  }
  /<skipped/ { skipped = 1 }
  /<\/testcase>/ {
    if (skipped) {
      if (reason == "") reason = "(no reason given)"
      total++
      if (!(reason in count)) order[++reasons] = reason
      count[reason]++
      if (count[reason] <= 3) names[reason] = names[reason] (count[reason] > 1 ? ", " : "") name
    }
    next
  }
  skipped && /^\[  SKIPPED \]/ { reading = 0; next }
  skipped && reading { line = unescape($0); reason = reason (reason == "" ? "" : " ") line; next }
  skipped && /: Skipped$/ { reading = 1; next }
  END {
    printf "== skipped test cases: %d\n", total
    for (i = 1; i <= reasons; i++) {
      r = order[i]
      printf "  %d x %s\n      %s%s\n", count[r], r, names[r], (count[r] > 3 ? ", ..." : "")
    }
  }
' "${files[@]}"
