#!/usr/bin/env bash
# Prints what each failed test of the last ctest run said about its failure:
# the assertion lines of its output, or how its output ended when it has
# none (a timeout, a crash), a few dozen lines at most, so that the end of a
# long run's log names the cause and not only the test.
#   scripts/test-digest.sh BUILD_DIR
set -euo pipefail
log="${1:?build directory}/Testing/Temporary/LastTest.log"
[[ -f "$log" ]] || exit 0
awk '
  function reset() { m = 0; t = 0; failed = 0; out = 0; follow = 0; name = "" }
  function flush(   i) {
    if (failed && name != "" && total < 80) {
      printf "--- %s\n", name
      if (m) for (i = 1; i <= m && total < 80; i++) { print "    " hits[i]; total++ }
      else for (i = (t > 6 ? t - 5 : 1); i <= t && total < 80; i++) { print "    " tail[i % 6]; total++ }
    }
    reset()
  }
  BEGIN { reset(); total = 0 }
  /^[0-9]+\/[0-9]+ Testing: / { flush(); sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0; next }
  /^Output:$/ { out = 1; next }
  /^<end of output>$/ { out = 0; next }
  /^Test (Failed|Timeout|Not Run|Exception|Subprocess aborted)/ { failed = 1; next }
  out && !/^-+$/ {
    line = substr($0, 1, 300)
    tail[++t % 6] = line
    # A node test gives its failure as a block under "error:".
    if (line ~ /^ *error:/) follow = 12
    if (line ~ /^ *stack:/) follow = 2
    if (m < 30 && (follow-- > 0 || line ~ /Failure|Which is|Expected|Value of|Actual|expected|actual|not ok|location:|Error|error:|timed out|ASSERT|Assertion|SUMMARY|ERROR/)) hits[++m] = line
  }
  END { flush() }
' "$log"
