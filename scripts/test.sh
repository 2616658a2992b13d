#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
#   scripts/test.sh                 all tests
#   scripts/test.sh -L unit         only unit tests (any ctest arguments pass through)
#   PLIMO_SANITIZE=1 scripts/test.sh   the same under AddressSanitizer + UBSan
#   PLIMO_TSAN=1 scripts/test.sh       the same under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/test
flags=(-DPLIMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${PLIMO_SANITIZE:-0}" == 1 ]]; then
  build=build/asan
  flags+=(-DPLIMO_SANITIZE=ON -DPLIMO_BUILD_BENCH=OFF)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
elif [[ "${PLIMO_TSAN:-0}" == 1 ]]; then
  build=build/tsan
  flags+=(-DPLIMO_TSAN=ON -DPLIMO_BUILD_BENCH=OFF)
fi

cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build"
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "$@"
