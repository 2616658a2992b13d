#!/usr/bin/env bash
# scripts/run.sh started a second time while the first runs, as a user
# would: the script itself, unchanged, in a tree of its own whose
# build/release holds links to the built programs (its set-up and build
# steps stand in as no-ops, the stand-ins and the window are the real ones).
# The second says at once that Plimo is running, hands over to the first
# window and ends; the first's saved ports and lock record stay as they
# were, and the first goes on running.
#   run_second_start_test.sh SOURCE_DIR BUNDLE_DIR STAND_INS
# Runs on a virtual display with a session bus of its own.
set -euo pipefail
source_dir=$1 bundle=$2 stand_ins=$3

tmp=$(mktemp -d)
first=''
cleanup() {
  if [[ -n "$first" ]]; then
    kill -TERM -- "-$first" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 -- "-$first" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$first" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree="$tmp/tree"
mkdir -p "$tree/scripts" "$tree/bin" "$tree/build/release/desktop" "$tree/build/release/tools/stand_ins" \
  "$tree/build/release/stt-demo/voice"
cp "$source_dir/scripts/run.sh" "$tree/scripts/run.sh"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/install-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$tree/bin/cmake"
chmod +x "$tree/scripts/install-deps.sh" "$tree/bin/cmake"
# Configured as the script configures: it finds nothing to configure.
: >"$tree/build/release/build.ninja"
printf '%s' "-G Ninja -DCMAKE_CXX_COMPILER=${CXX:-clang++-16} -DCMAKE_BUILD_TYPE=Release -DPLIMO_BUILD_TESTS=OFF -DPLIMO_BUILD_BENCH=OFF" \
  >"$tree/build/release/.plimo-run-configure"
: >"$tree/build/release/stt-demo/voice/model.int8.onnx"
ln -s "$bundle" "$tree/build/release/desktop/bundle"
ln -s "$stand_ins" "$tree/build/release/tools/stand_ins/plimo-stand-ins"

export PATH="$tree/bin:$PATH" HOME="$tmp/home" PLIMO_DATA_DIR="$tmp/state" TEMP="$tmp/logs"
export XDG_DATA_HOME="$tmp/xdg/data" XDG_CACHE_HOME="$tmp/xdg/cache" XDG_CONFIG_HOME="$tmp/xdg/config"
export WEBKIT_DISABLE_COMPOSITING_MODE=1
unset LOCALAPPDATA
mkdir -p "$HOME"
log="$tmp/logs/plimo/plimo_sidecar.log"
ports="$tmp/state-stand-ins/ports.json"
lock="$tmp/state/plimo.lock"

# The first run, in a process group of its own, until its window's backend
# is ready and the stand-ins have saved their ports.
setsid "$tree/scripts/run.sh" >"$tmp/first.out" 2>&1 &
first=$!
for _ in $(seq 1 1200); do
  if grep -q "plimo: sidecar ready" "$log" 2>/dev/null && [[ -s "$ports" ]]; then break; fi
  kill -0 "$first" 2>/dev/null || { cat "$tmp/first.out" >&2; fail "the first run ended"; }
  sleep 0.1
done
grep -q "plimo: sidecar ready" "$log" || fail "the first run's window did not get ready"
ports_before=$(cat "$ports")
lock_before=$(cat "$lock")

status=0
timeout 60 "$tree/scripts/run.sh" >"$tmp/second.out" 2>&1 || status=$?
cat "$tmp/second.out"
[[ $status -eq 0 ]] || fail "the second run ended with status $status"
grep -qx "plimo-stand-ins: state folder $tmp/state-stand-ins is in use by another plimo-stand-ins; stop it first (or give another --state-dir)" \
  "$tmp/second.out" || fail "the second stand-ins did not say why they stopped"
grep -qx "Plimo is already running (its cloud stand-ins keep $tmp/state-stand-ins); close its window, or stop that run, to start afresh" \
  "$tmp/second.out" || fail "the second run did not say that Plimo runs"
grep -qx "plimo: Plimo is already running with the state folder $tmp/state: its window was brought forward" \
  "$tmp/second.out" || fail "the second window did not hand over"

[[ "$(cat "$ports")" == "$ports_before" ]] || fail "the first's saved ports changed"
[[ "$(cat "$lock")" == "$lock_before" ]] || fail "the first backend's lock record changed"
for _ in $(seq 1 300); do grep -q "plimo: a second start handed over" "$log" && break; sleep 0.1; done
grep -q "plimo: a second start handed over" "$log" || fail "the first window was not asked forward"
[[ $(grep -c "plimo: starting sidecar" "$log") -eq 1 ]] || fail "a second backend was started"
kill -0 "$first" 2>/dev/null || fail "the first run ended"
router=$(sed -n 's/^cloud stand-in router: *\([^ ]*\) .*/\1/p' "$tmp/first.out")
curl -sf --max-time 20 "$router/health" >/dev/null || fail "the first stand-ins stopped answering"
echo "PASS"
