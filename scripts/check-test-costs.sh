#!/usr/bin/env bash
# Every name in the list of long tests (cmake/test_costs/long_tests.txt) is a
# test of the build: ctest passes over a COST for a name it does not know, so
# a renamed test would start wherever its definition puts it.
#   scripts/check-test-costs.sh <ctest> <build dir> <file of names, one a line>
set -euo pipefail
ctest=$1 build=$2 names=$3
known=$(mktemp)
trap 'rm -f "$known"' EXIT
"$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort -u >"$known"
if [[ ! -s "$known" ]]; then
  echo "FAIL: ctest -N listed no tests in $build"
  exit 1
fi
missing=$(sort -u "$names" | comm -23 - "$known")
if [[ -n "$missing" ]]; then
  echo "FAIL: cmake/test_costs/long_tests.txt names tests the build does not have:"
  echo "$missing" | sed 's/^/  /'
  exit 1
fi
echo "every one of $(wc -l <"$names") long tests is a test of the build"
