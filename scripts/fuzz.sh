#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (their parsers compiled with
# -fsanitize=fuzzer,address,undefined, the rest of the program plain) and
# runs them on their corpora. They build in build/fuzz, or in the build
# directory PLIMO_FUZZ_BUILD names (the test command's, configured with
# -DPLIMO_FUZZ=ON, whose libraries they then share).
#   scripts/fuzz.sh                      every target for 60 s, as many at once as there are cores
#   scripts/fuzz.sh json_loads 600       one target for 10 minutes
#   scripts/fuzz.sh all 5                every target for 5 s (the test command's stage)
#   scripts/fuzz.sh --build              only build
# Inputs a run finds go to build/fuzz/corpus/TARGET (the seeds in
# fuzz/corpus/TARGET are read, never written); a crash leaves its input in
# build/fuzz/artifacts/TARGET/ and the script fails. Keep a crash's input
# in fuzz/corpus/TARGET once its cause is fixed. Extra arguments after
# SECONDS go to libFuzzer (-jobs=N, -max_len=N, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PLIMO_FUZZ_BUILD:-build/fuzz}
target=${1:-all}
seconds=${2:-60}
shift $(($# > 2 ? 2 : $#))

if [[ -z "${PLIMO_FUZZ_BUILD:-}" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPLIMO_FUZZ=ON -DPLIMO_WERROR=ON -DPLIMO_BUILD_TESTS=OFF -DPLIMO_BUILD_BENCH=OFF >/dev/null
fi
if [[ "$target" == all || "$target" == --build ]]; then
  cmake --build "$build" --target fuzzers
else
  cmake --build "$build" --target "${target}_fuzz"
fi
[[ "$target" == --build ]] && exit 0

if [[ "$target" == all ]]; then
  targets=()
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
else
  targets=("$target")
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The targets run side by side, as many at once as there are cores
# (PLIMO_FUZZ_JOBS), each reported when it ends, in their order.
jobs_max=${PLIMO_FUZZ_JOBS:-$(nproc)}
failed=()
pids=()
names=()
report_first() {
  local t=${names[0]} status=0
  wait "${pids[0]}" || status=$?
  if ((status)); then
    failed+=("$t")
    tail -n 60 "$build/$t.log"
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$build/$t.log" \
    | sed "s/^/fuzz: $t /" || true
  grep -E '#[0-9]+[[:space:]]+DONE' "$build/$t.log" | sed "s/^/fuzz: $t /" || true
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
}
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  echo "fuzz: $t for ${seconds} s"
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" "$@" "$build/corpus/$t" "fuzz/corpus/$t" \
    >"$build/$t.log" 2>&1 &
  pids+=($!)
  names+=("$t")
  ((${#pids[@]} < jobs_max)) || report_first
done
while ((${#pids[@]})); do report_first; done
if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $build/artifacts/)"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran clean"
