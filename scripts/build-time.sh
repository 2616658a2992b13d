#!/usr/bin/env bash
# Times a clean build of a fresh clone, with the compiler cache off, so that
# anyone can repeat a build-speed measurement.
#   scripts/build-time.sh                  HEAD, configured as the test command configures it
#   scripts/build-time.sh -j 2 REV         REV on two cores (the build pinned with taskset)
#   scripts/build-time.sh --target T REV   only target T (and what it needs)
#   scripts/build-time.sh REV -- -DX=Y     more CMake arguments, after the test command's
#   scripts/build-time.sh --touch F REV    then also time the rebuild after touching
#                                          file F (a path in the repository; repeatable)
# Prints the wall time of the configure and of the build, the sum of the
# build's job times (from .ninja_log: what the build costs on one core) and
# its ten slowest steps. Only committed work is measured: the clone is taken
# from this repository's commits, not from its work tree. The temporary folder
# is removed afterwards unless PLIMO_KEEP_BUILD=1.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=$(nproc)
target=
rev=HEAD
extra=()
touches=()
while (($#)); do
  case "$1" in
    -j) cores=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --touch) touches+=("$2"); shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) rev=$1; shift ;;
  esac
done
if ((cores < 1 || cores > $(nproc))); then
  echo "build-time: -j takes 1..$(nproc) cores" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/plimo-build-time.XXXXXX")
cleanup() { [[ "${PLIMO_KEEP_BUILD:-0}" == 1 ]] || rm -rf "$work"; }
trap cleanup EXIT
git clone -q --no-hardlinks . "$work/src"
git -C "$work/src" checkout -q --detach "$(git rev-parse --verify "$rev^{commit}")"
# The page's build needs its npm packages; they are not compiled, so the
# installed ones are linked in rather than installed again.
[[ -d ui/node_modules ]] && ln -s "$PWD/ui/node_modules" "$work/src/ui/node_modules"

export CCACHE_DISABLE=1
# The build pinned to the first N cores, as a machine with N cores would run
# it (PLIMO_BUILD_CPUS, a taskset list, pins it elsewhere: -j N then counts).
pin=(taskset -c "${PLIMO_BUILD_CPUS:-0-$((cores - 1))}")
now() { date +%s.%N; }
# The test command's configuration (scripts/test.sh), fuzz targets included.
flags=(-DCMAKE_CXX_COMPILER="${CXX:-clang++-16}" -DPLIMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLIMO_BUILD_BENCH=ON -DPLIMO_FUZZ=ON)

start=$(now)
"${pin[@]}" cmake -S "$work/src" -B "$work/build" -G Ninja "${flags[@]}" "${extra[@]}" >"$work/configure.log"
configured=$(now)
build=(cmake --build "$work/build" -j "$cores")
[[ -n "$target" ]] && build+=(--target "$target")
"${pin[@]}" "${build[@]}" >"$work/build.log" || { tail -n 40 "$work/build.log"; exit 1; }
built=$(now)

echo "build-time: $(git rev-parse --short "$rev") on $cores cores${target:+, target $target}"
awk -v c="$configured" -v s="$start" -v b="$built" 'BEGIN {
  printf "configure  %8.1f s\n", c - s
  printf "build      %8.1f s wall\n", b - c }'
# .ninja_log: start and end in ms, then the output; a step with several
# outputs is listed once per output, so each step counts once (by its command hash).
awk -F'\t' 'NR > 1 && !seen[$5]++ {
    t = ($2 - $1) / 1000; sum += t; n++; printf "%.1f\t%s\n", t, $4 > "/dev/stderr"
  } END { printf "jobs       %8.1f s summed over %d steps\n", sum, n }' \
  "$work/build/.ninja_log" 2>"$work/steps.tsv"
echo "slowest steps:"
# awk reads the whole list (a head that left early would end sort with
# SIGPIPE, which pipefail makes the script's status).
sort -rn "$work/steps.tsv" | awk -F'\t' 'NR <= 10 { printf "  %7.1f s  %s\n", $1, $2 }'

# Incremental rebuilds: each file touched alone, then the same build again.
for file in "${touches[@]}"; do
  [[ -e "$work/src/$file" ]] || { echo "build-time: no file $file" >&2; exit 2; }
  touch "$work/src/$file"
  before=$(wc -l <"$work/build/.ninja_log")
  start=$(now)
  "${pin[@]}" "${build[@]}" >"$work/rebuild.log" || { tail -n 40 "$work/rebuild.log"; exit 1; }
  done_at=$(now)
  steps=$(tail -n +"$((before + 1))" "$work/build/.ninja_log" | cut -f5 | sort -u | wc -l)
  awk -v s="$start" -v e="$done_at" -v f="$file" -v n="$steps" \
    'BEGIN { printf "rebuild after touching %s: %.1f s wall, %d steps\n", f, e - s, n }'
done

