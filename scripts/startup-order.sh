#!/usr/bin/env bash
# Writes backend/startup-order.txt: the functions of vyn-backend that run
# from its start until it idles with a tab attached (its page loaded, the
# UI event stream open, three local workspaces added, as
# bench/web/idle_memory_bench.sh leaves it), one mangled name a line, in the
# order callgrind first lists them. The link puts these functions side by
# side at the front of the program's code (lld's --symbol-ordering-file,
# backend/CMakeLists.txt), so that the pages a start and an idle session
# touch are a few hundred, not thousands spread over the whole text. A name
# the code no longer has is skipped by the link; run this again after large
# changes to the start or the idle session (the figures are in
# bench/README.md, idle_memory_bench.sh and cold_start.py).
#   scripts/startup-order.sh [build dir, default build/test]
# Needs valgrind (scripts/install-deps.sh --bench installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
bin=$build/backend/vyn-backend
[[ -x $bin ]] || { echo "build vyn-backend in $build first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed: scripts/install-deps.sh --bench" >&2; exit 1; }
page_dir=$(realpath "$build/backend/static")

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Valgrind reads the symbol table of a copy without the debug information
# (it gives up on the line tables this compiler writes); the page folder
# goes beside the copy, where the program looks for it.
mkdir -p "$work/bin" "$work/home"
objcopy --strip-debug "$bin" "$work/bin/vyn-backend"
ln -s "$page_dir" "$work/bin/static"
token=bench-launch-token-0123456789abcdef
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME="$work/home" PLIMO_DATA_DIR="$work/state" PLIMO_CACHE_DIR="$work/cache" PLIMO_LAUNCH_TOKEN=$token \
  valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$work/profile" "$work/bin/vyn-backend" serve --host 127.0.0.1 --port "$port" \
  >"$work/serve.out" 2>&1 &
serve=$!
pids+=("$serve")
base=http://127.0.0.1:$port
auth=(-H "X-Plimo-Token: $token")
for _ in $(seq 1200); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "$base/health") == 200 ]] && break
  sleep 0.1
done
# The page as a tab loads it: its index and every file the index names.
curl -sf -o /dev/null "${auth[@]}" "$base/"
grep -o '/static/[^"]*"' "$page_dir/index.html" | tr -d '"' | sort -u | while read -r p; do
  curl -s -o /dev/null -H 'Accept-Encoding: gzip, br' "${auth[@]}" "$base$p"
done
sid=$(curl -sf "${auth[@]}" -H 'Content-Type: application/json' -d '{}' "$base/api/ui/session" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["session_id"])')
curl -sN "${auth[@]}" "$base/api/ui/events?sid=$sid" >"$work/events" &
pids+=($!)
for _ in $(seq 600); do grep -q '"type":"ready"' "$work/events" && break; sleep 0.1; done
for i in 1 2 3; do
  mkdir -p "$work/ws$i"
  echo "workspace $i" >"$work/ws$i/README.md"
  curl -sf -o /dev/null "${auth[@]}" -H 'Content-Type: application/json' \
    -d "{\"type\":\"workspace_add\",\"path\":\"$work/ws$i\",\"sid\":\"$sid\"}" "$base/api/ui/cmd"
  added=0
  for _ in $(seq 600); do
    added=$(grep -o '"workspace_id":"[^"]\+"' "$work/events" | sort -u | wc -l)
    ((added >= i)) && break
    sleep 0.1
  done
  ((added >= i)) || { echo "workspace $i was not added" >&2; exit 1; }
done
# Idle a while (the session's timers), then a stop that writes the profile.
sleep 10
kill -TERM "$serve"
wait "$serve" || true
[[ -s $work/profile ]] || { echo "no profile written:" >&2; tail "$work/serve.out" >&2; exit 1; }

# The program's own functions, first appearance first; callgrind marks a
# recursion's levels with 'N, which is no part of the name.
awk '/^ob=/ {own = ($0 ~ /\/vyn-backend$/)} own && /^fn=/ {sub(/^fn=/, ""); sub(/'"'"'[0-9]+$/, ""); if (!seen[$0]++) print}' \
  "$work/profile" | grep -v -e '^0x' -e '[ (]' >backend/startup-order.txt
echo "backend/startup-order.txt: $(wc -l <backend/startup-order.txt) functions"
