#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
#   scripts/test.sh                 all tests
#   scripts/test.sh -L unit         only unit tests (any ctest arguments pass through)
#   PLIMO_SANITIZE=1 scripts/test.sh   the same under AddressSanitizer + UBSan
#   PLIMO_TSAN=1 scripts/test.sh       the same under ThreadSanitizer
# The compiler is clang-16 (CXX=g++ for the GCC fallback, in a fresh build
# dir). The plain run also builds the fuzz targets and runs every one for
# PLIMO_FUZZ_SECONDS (default 5, 0 skips) on its corpus (scripts/fuzz.sh),
# while the tests run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# An include against the layering (backend/layers.txt) fails the run before
# anything is built.
scripts/check-layers.sh
# So does a README past 12 KB or a document that names a file not in the tree.
scripts/check-docs.sh
# So does a function over 150 lines or a header over 400 (but for those
# scripts/size-exceptions.txt names).
scripts/check-sizes.sh

build=build/test
cxx=${CXX:-clang++-16}
# The build holds the benchmarks too, each run once at its smallest size
# (label bench-smoke), so that one which no longer builds or crashes fails
# the run; the sanitizer builds leave them out.
flags=(-DCMAKE_CXX_COMPILER="$cxx" -DPLIMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLIMO_BUILD_BENCH=ON)
fuzz_seconds=${PLIMO_FUZZ_SECONDS:-5}
fuzz=OFF
[[ "$fuzz_seconds" != 0 && "$cxx" == clang* ]] && fuzz=ON
if [[ "${PLIMO_SANITIZE:-0}" == 1 ]]; then
  build=build/asan
  flags+=(-DPLIMO_SANITIZE=ON -DPLIMO_BUILD_BENCH=OFF)
  fuzz=OFF
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0}"
elif [[ "${PLIMO_TSAN:-0}" == 1 ]]; then
  build=build/tsan
  flags+=(-DPLIMO_TSAN=ON -DPLIMO_BUILD_BENCH=OFF)
  fuzz=OFF
  export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$PWD/cmake/tsan-suppressions.txt}"
fi

cmake -S . -B "$build" -G Ninja "${flags[@]}" -DPLIMO_FUZZ="$fuzz" >/dev/null
cmake --build "$build"
# The fuzz stage (its build and its runs) goes beside the tests, at a lower
# priority: the page suites, which take turns and wait on the page's timers,
# are the tests' longest path and leave cores idle most of the time. Its
# report follows the tests'.
fuzz_status=0
fuzz_pid=
if [[ "$fuzz" == ON ]]; then
  fuzz_log="$build/fuzz-stage.log"
  PLIMO_FUZZ_BUILD="$build" CMAKE_BUILD_PARALLEL_LEVEL=$(nproc) \
    nice -n 10 scripts/fuzz.sh all "$fuzz_seconds" >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
fi
# One test more than there are cores: most tests spend their time waiting on
# a child process, a socket or a deadline (about one core of two stays idle
# at -j nproc), and the page suites, which take turns, fill a lane alone.
# More is slower on two cores: the page suites are the run's longest chain,
# and at -j 5 beside them their first took 548 s against 393 s at -j 3 in
# the same sitting. The long tests start first (cmake/test_costs/), as a
# fresh clone has no timings of an earlier run to order them by.
jobs=$(($(nproc) + 1))
ctest_status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "$@" || ctest_status=$?
if [[ -n "$fuzz_pid" ]]; then
  wait "$fuzz_pid" || fuzz_status=$?
  cat "$fuzz_log"
fi
if ((ctest_status)); then
  # The failures' own lines come again at the end, where a log's last
  # lines are all that a reader may see, and the list of failed tests after
  # them.
  echo "what the failed tests said:"
  scripts/test-digest.sh "$build" || true
  echo "failed:"
  sed 's/^[0-9]*:/  /' "$build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
fi
# A failed fuzz stage fails the run too.
exit $((ctest_status ? ctest_status : fuzz_status))
